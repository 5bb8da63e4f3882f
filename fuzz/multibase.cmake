vaplo_fuzz(multibase SOURCE ${CMAKE_CURRENT_LIST_DIR}/multibase.cpp LIBS p2p_base)
