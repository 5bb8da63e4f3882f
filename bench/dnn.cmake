vaplo_bench(dnn SOURCES ${CMAKE_CURRENT_LIST_DIR}/dnn.cpp LIBS core_protocol_dnn p2p_identity)
