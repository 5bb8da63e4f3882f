vaplo_fuzz(peer_record SOURCE ${CMAKE_CURRENT_LIST_DIR}/peer_record.cpp LIBS p2p_record)
