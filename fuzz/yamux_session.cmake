vaplo_fuzz(yamux_session SOURCE ${CMAKE_CURRENT_LIST_DIR}/yamux_session.cpp LIBS p2p_muxer)
