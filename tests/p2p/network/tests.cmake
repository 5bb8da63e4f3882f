vaplo_test(p2p_network_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/dial_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trim_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/addConnection_test.cpp
           LIBS p2p_network p2p_protocol_relay p2p_websocket p2p_quic test_support)
# A flood of connections that never finish their handshake, against the listener's bound.
vaplo_test(p2p_network_handshakeLimit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshakeLimit_test.cpp
           LIBS p2p_network test_support)
