vaplo_test(core_node_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_test.cpp LIBS core_node)
# Hostile peers against one node: memory within its budget, others still served.
vaplo_test(core_node_hostile_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp
           LIBS core_node core_protocol_dnn p2p_host)
