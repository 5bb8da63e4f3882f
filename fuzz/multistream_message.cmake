vaplo_fuzz(multistream_message SOURCE ${CMAKE_CURRENT_LIST_DIR}/multistream_message.cpp LIBS p2p_multistream)
