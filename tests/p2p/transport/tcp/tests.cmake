vaplo_test(p2p_transport_tcp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_test.cpp LIBS p2p_transport test_support)
