vaplo_test(p2p_protocol_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/hop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stop_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp
           LIBS p2p_protocol_relay test_support)
