vaplo_fuzz(websocket_frames SOURCE ${CMAKE_CURRENT_LIST_DIR}/websocket_frames.cpp LIBS p2p_websocket OpenSSL::Crypto)
