vaplo_test(p2p_multiaddr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiaddr_test.cpp LIBS p2p_multiaddr)
