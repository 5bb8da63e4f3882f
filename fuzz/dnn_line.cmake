vaplo_fuzz(dnn_line SOURCE ${CMAKE_CURRENT_LIST_DIR}/dnn_line.cpp LIBS core_protocol_dnn)
