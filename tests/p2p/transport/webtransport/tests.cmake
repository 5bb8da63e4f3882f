vaplo_test(p2p_webtransport_test
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/quicVarint_test.cpp ${CMAKE_CURRENT_LIST_DIR}/h3Frame_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp ${CMAKE_CURRENT_LIST_DIR}/headers_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/streamPrefix_test.cpp ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/certificate_test.cpp
           LIBS p2p_webtransport OpenSSL::Crypto)
