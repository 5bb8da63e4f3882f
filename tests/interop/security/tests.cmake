# Our Noise and TLS through the connection upgrade against js-libp2p peers (tests/interop/js);
# skipped where Node.js or the peer's packages are missing.
find_program(NODE_EXECUTABLE node)
set(js_peer_dir ${CMAKE_CURRENT_LIST_DIR}/../js)
if(VAPLO_TESTS AND NODE_EXECUTABLE AND EXISTS ${js_peer_dir}/node_modules)
  vaplo_test(interop_js_security_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp
             LIBS p2p_upgrade p2p_transport test_support)
  target_compile_definitions(interop_js_security_test PRIVATE VAPLO_JS_PEER_DIR="${js_peer_dir}")
endif()
