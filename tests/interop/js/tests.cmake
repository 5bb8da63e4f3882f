# Interop with js-libp2p test peers (VAPLO_JS_PEERS, tests/CMakeLists.txt).
if(NOT VAPLO_JS_PEERS)
  return()
endif()
set(js_dir VAPLO_JS_PEER_DIR="${CMAKE_CURRENT_LIST_DIR}")
# The peer's own check: two js peers connect over TCP (each security) and QUIC v1, echo, ping and
# stream data.
add_test(NAME interop_js_selftest COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest.mjs)
set_tests_properties(interop_js_selftest PROPERTIES TIMEOUT 120 LABELS interop)
# The WebTransport listener run by Deno against js's own WebTransport dialler, run by Deno too:
# a whole connection, and each way the listener can misbehave for a dialler's failure cases.
add_test(NAME interop_js_wt_selftest COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/wt-selftest.mjs)
set_tests_properties(interop_js_wt_selftest PROPERTIES TIMEOUT 120 LABELS interop)
# Our transport, negotiation and muxer against js.
vaplo_test(interop_js_yamux_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/yamux_test.cpp
           LIBS p2p_transport p2p_multistream p2p_muxer p2p_noise test_support DEFINITIONS ${js_dir})
# The whole host against js: both directions, Noise and TLS, identify, ping, echo.
if(TARGET p2p_host)
  vaplo_test(interop_js_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp LIBS p2p_host test_support
             DEFINITIONS ${js_dir})
  # Streams through the whole host: many at once with checked data, half-close, resets,
  # connection close from either side, wrong peer IDs.
  vaplo_test(interop_js_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp LIBS p2p_host test_support
             DEFINITIONS ${js_dir})
endif()
# Our headless node against js peers speaking the DNN protocol.
if(TARGET vaplo-node)
  add_test(NAME interop_js_dnn COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/dnn-interop.mjs $<TARGET_FILE:vaplo-node>)
  set_tests_properties(interop_js_dnn PROPERTIES TIMEOUT 300 LABELS interop)
endif()
# Circuit relay v2 pieces against a js relay and a js target: the hop dial, the stop handler and
# a relay's data limit, over our own TCP and upgrade.
vaplo_test(interop_js_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp
           LIBS p2p_protocol_relay p2p_upgrade p2p_transport test_support DEFINITIONS ${js_dir})
# The host dialling through a js relay and served circuits by it: identify, streams, a data
# limit, refused relayed addresses and stop streams.
if(TARGET p2p_host)
  vaplo_test(interop_js_relay_host_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relayHost_test.cpp
             LIBS p2p_host test_support DEFINITIONS ${js_dir} CONCURRENCY)
endif()
# The host against js listening on ws and wss: the libp2p upgrade inside, every wss spelling,
# refused certificates.
if(TARGET p2p_host)
  vaplo_test(interop_js_websocket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
             LIBS p2p_host test_support DEFINITIONS ${js_dir})
endif()
# Our AutoNAT client against js AutoNAT servers: a refusal over loopback; OK, E_DIAL_ERROR, both
# verdicts, a server that never answers and the headless node's verdict line in network
# namespaces made by the test (skipped where it cannot make them).
if(TARGET p2p_host AND TARGET vaplo-node)
  vaplo_test(interop_js_autonat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/autonat_test.cpp LIBS p2p_host test_support
             DEFINITIONS ${js_dir} VAPLO_NODE_BINARY="$<TARGET_FILE:vaplo-node>" DEPENDS vaplo-node CONCURRENCY)
endif()
