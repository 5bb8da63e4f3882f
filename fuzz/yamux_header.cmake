vaplo_fuzz(yamux_header SOURCE ${CMAKE_CURRENT_LIST_DIR}/yamux_header.cpp LIBS p2p_muxer)
