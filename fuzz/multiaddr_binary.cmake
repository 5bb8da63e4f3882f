vaplo_fuzz(multiaddr_binary SOURCE ${CMAKE_CURRENT_LIST_DIR}/multiaddr_binary.cpp LIBS p2p_multiaddr)
