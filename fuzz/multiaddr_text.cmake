vaplo_fuzz(multiaddr_text SOURCE ${CMAKE_CURRENT_LIST_DIR}/multiaddr_text.cpp LIBS p2p_multiaddr)
