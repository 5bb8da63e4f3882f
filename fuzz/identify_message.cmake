vaplo_fuzz(identify_message SOURCE ${CMAKE_CURRENT_LIST_DIR}/identify_message.cpp LIBS p2p_protocol_identify)
