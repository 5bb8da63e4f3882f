vaplo_test(p2p_websocket_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp LIBS p2p_websocket)
