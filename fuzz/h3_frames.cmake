vaplo_fuzz(h3_frames SOURCE ${CMAKE_CURRENT_LIST_DIR}/h3_frames.cpp LIBS p2p_webtransport)
