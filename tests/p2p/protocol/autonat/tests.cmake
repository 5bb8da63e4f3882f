vaplo_test(p2p_protocol_autonat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/exchange_test.cpp ${CMAKE_CURRENT_LIST_DIR}/verdict_test.cpp
           LIBS p2p_protocol_autonat test_support)
