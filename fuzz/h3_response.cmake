vaplo_fuzz(h3_response SOURCE ${CMAKE_CURRENT_LIST_DIR}/h3_response.cpp LIBS p2p_webtransport)
