vaplo_test(core_protocol_dnn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/lineReader_test.cpp
           LIBS core_protocol_dnn test_support)
vaplo_test(core_protocol_dnn_service_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
           LIBS core_protocol_dnn test_support)
