vaplo_test(p2p_multistream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/negotiate_test.cpp LIBS p2p_multistream test_support)
