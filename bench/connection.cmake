# Connection benchmarks beside js-libp2p and the physical limits, in plain programs that print
# tables. They drive tests/interop/js/bench.mjs when node and its packages are there.
if(NOT TARGET p2p_host)
  return()
endif()
find_package(nlohmann_json REQUIRED)
add_library(bench_connection_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/connectionSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connectionRelay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connectionPeer.cpp)
target_include_directories(bench_connection_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_connection_support PUBLIC p2p_upgrade p2p_transport p2p_quic nlohmann_json::nlohmann_json
  Boost::headers Threads::Threads)
target_compile_definitions(bench_connection_support PRIVATE VAPLO_JS_DIR="${PROJECT_SOURCE_DIR}/tests/interop/js")
foreach(name Setup Rate Throughput Memory)
  add_executable(bench_connection${name} ${CMAKE_CURRENT_LIST_DIR}/connection${name}.cpp)
  target_link_libraries(bench_connection${name} PRIVATE bench_connection_support p2p_host OpenSSL::Crypto)
endforeach()
