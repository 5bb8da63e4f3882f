# Mesh convergence of headless nodes beside js-libp2p DNN peers, each node its own process.
if(NOT TARGET bench_connection_support OR NOT TARGET vaplo-node)
  return()
endif()
add_executable(bench_mesh ${CMAKE_CURRENT_LIST_DIR}/mesh.cpp ${CMAKE_CURRENT_LIST_DIR}/meshNode.cpp)
target_link_libraries(bench_mesh PRIVATE bench_connection_support)
target_compile_definitions(bench_mesh PRIVATE VAPLO_NODE_BINARY="$<TARGET_FILE:vaplo-node>")
add_dependencies(bench_mesh vaplo-node)
