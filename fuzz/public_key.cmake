vaplo_fuzz(public_key SOURCE ${CMAKE_CURRENT_LIST_DIR}/public_key.cpp LIBS p2p_identity)
