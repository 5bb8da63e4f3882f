vaplo_bench(multiaddr SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiaddr.cpp LIBS p2p_multiaddr)
