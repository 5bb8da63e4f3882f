vaplo_fuzz(dnn_line_splitter SOURCE ${CMAKE_CURRENT_LIST_DIR}/dnn_line_splitter.cpp LIBS core_protocol_dnn)
