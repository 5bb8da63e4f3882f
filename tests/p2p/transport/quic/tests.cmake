vaplo_test(p2p_quic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp ${CMAKE_CURRENT_LIST_DIR}/buffers_test.cpp
           LIBS p2p_quic)
