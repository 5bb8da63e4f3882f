vaplo_fuzz(noise_payload SOURCE ${CMAKE_CURRENT_LIST_DIR}/noise_payload.cpp LIBS p2p_noise)
