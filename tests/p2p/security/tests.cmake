vaplo_test(p2p_security_secureStream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secureStream_test.cpp
           LIBS p2p_noise p2p_tls test_support)
