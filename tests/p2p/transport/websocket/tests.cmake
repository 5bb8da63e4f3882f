vaplo_test(p2p_websocket_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp LIBS p2p_websocket)
vaplo_test(p2p_websocket_dial_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dial_test.cpp LIBS p2p_websocket test_support OpenSSL::Crypto)
