vaplo_fuzz(noise_pair SOURCE ${CMAKE_CURRENT_LIST_DIR}/noise_pair.cpp LIBS p2p_noise)
