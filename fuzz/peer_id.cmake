vaplo_fuzz(peer_id SOURCE ${CMAKE_CURRENT_LIST_DIR}/peer_id.cpp LIBS p2p_identity)
