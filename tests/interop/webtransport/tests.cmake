# The host dialling WebTransport against js-libp2p listening inside Deno: a session with identify
# both ways and streams each way, the certhash checks, and servers that refuse or misbehave.
if(NOT VAPLO_JS_PEERS OR NOT TARGET p2p_host)
  return()
endif()
vaplo_test(interop_webtransport_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/webtransport_test.cpp
           LIBS p2p_host p2p_protocol_ping test_support
           DEFINITIONS VAPLO_JS_PEER_DIR="${CMAKE_SOURCE_DIR}/tests/interop/js")
