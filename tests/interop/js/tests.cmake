# Interop with js-libp2p test peers. Needs Node.js and the packages that tools/setup.sh installs
# from package-lock.json; skipped where they are missing.
find_program(NODE_EXECUTABLE node)
if(VAPLO_TESTS AND NODE_EXECUTABLE AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/node_modules)
  # The peer's own check: two js peers connect, echo and ping.
  add_test(NAME interop_js_selftest COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest.mjs)
  set_tests_properties(interop_js_selftest PROPERTIES TIMEOUT 120 LABELS interop)
  # Our transport, negotiation and muxer against js.
  vaplo_test(interop_js_yamux_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/yamux_test.cpp
             LIBS p2p_transport p2p_multistream p2p_muxer p2p_noise test_support)
  target_compile_definitions(interop_js_yamux_test PRIVATE VAPLO_JS_PEER_DIR="${CMAKE_CURRENT_LIST_DIR}")
  # The whole host against js: both directions, Noise and TLS, identify, ping, echo.
  if(TARGET p2p_host)
    vaplo_test(interop_js_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp LIBS p2p_host test_support)
    target_compile_definitions(interop_js_host_test PRIVATE VAPLO_JS_PEER_DIR="${CMAKE_CURRENT_LIST_DIR}")
    # Streams through the whole host: many at once with checked data, half-close, resets,
    # connection close from either side, wrong peer IDs.
    vaplo_test(interop_js_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp LIBS p2p_host test_support)
    target_compile_definitions(interop_js_streams_test PRIVATE VAPLO_JS_PEER_DIR="${CMAKE_CURRENT_LIST_DIR}")
  endif()
endif()
# Our headless node against js peers speaking the DNN protocol.
if(VAPLO_TESTS AND NODE_EXECUTABLE AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/node_modules AND TARGET vaplo-node)
  add_test(NAME interop_js_dnn COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/dnn-interop.mjs $<TARGET_FILE:vaplo-node>)
  set_tests_properties(interop_js_dnn PROPERTIES TIMEOUT 300 LABELS interop)
endif()
