vaplo_fuzz(tls_extension SOURCE ${CMAKE_CURRENT_LIST_DIR}/tls_extension.cpp LIBS p2p_tls)
