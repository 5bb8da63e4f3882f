vaplo_test(p2p_crypto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
           LIBS p2p_crypto OpenSSL::Crypto)
vaplo_test(p2p_crypto_aead_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aead_test.cpp LIBS p2p_crypto)
