vaplo_fuzz(autonat_message SOURCE ${CMAKE_CURRENT_LIST_DIR}/autonat_message.cpp LIBS p2p_protocol_autonat)
