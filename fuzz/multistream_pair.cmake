vaplo_fuzz(multistream_pair SOURCE ${CMAKE_CURRENT_LIST_DIR}/multistream_pair.cpp LIBS p2p_multistream)
