vaplo_test(p2p_peerstore_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/peerStore_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/scope_test.cpp LIBS p2p_peerstore)
