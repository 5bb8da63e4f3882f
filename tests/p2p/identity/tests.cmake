vaplo_test(p2p_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peerId_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp LIBS p2p_identity)
