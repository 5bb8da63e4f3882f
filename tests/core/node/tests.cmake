vaplo_test(core_node_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp LIBS core_node)
