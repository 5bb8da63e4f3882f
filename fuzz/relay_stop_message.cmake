vaplo_fuzz(relay_stop_message SOURCE ${CMAKE_CURRENT_LIST_DIR}/relay_stop_message.cpp LIBS p2p_protocol_relay)
