vaplo_fuzz(yamux_pair SOURCE ${CMAKE_CURRENT_LIST_DIR}/yamux_pair.cpp LIBS p2p_muxer)
