vaplo_test(p2p_tls_certificate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/certificate_test.cpp LIBS p2p_tls)
vaplo_test(p2p_tls_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp LIBS p2p_tls)
