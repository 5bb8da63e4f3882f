vaplo_test(p2p_protocol_identify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/identify_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/observed_test.cpp
           LIBS p2p_protocol_identify test_support)
