vaplo_test(p2p_noise_handshake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp LIBS p2p_noise)
vaplo_test(p2p_noise_secureStream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secureStream_test.cpp
           LIBS p2p_noise test_support)
