vaplo_fuzz(h3_settings SOURCE ${CMAKE_CURRENT_LIST_DIR}/h3_settings.cpp LIBS p2p_webtransport)
