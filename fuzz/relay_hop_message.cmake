vaplo_fuzz(relay_hop_message SOURCE ${CMAKE_CURRENT_LIST_DIR}/relay_hop_message.cpp LIBS p2p_protocol_relay)
