vaplo_test(p2p_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peerRecord_test.cpp LIBS p2p_record)
