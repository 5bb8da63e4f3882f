vaplo_fuzz(noise_handshake SOURCE ${CMAKE_CURRENT_LIST_DIR}/noise_handshake.cpp LIBS p2p_noise)
