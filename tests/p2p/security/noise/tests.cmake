vaplo_test(p2p_noise_handshake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp LIBS p2p_noise)
