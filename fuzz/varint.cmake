vaplo_fuzz(varint SOURCE ${CMAKE_CURRENT_LIST_DIR}/varint.cpp LIBS p2p_base)
