vaplo_test(p2p_protocol_ping_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ping_test.cpp
           LIBS p2p_protocol_ping test_support)
