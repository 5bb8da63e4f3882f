# The host dialling QUIC against js-libp2p and the Go peer: versions, refused handshakes, a silent
# port, a stream flood.
if(NOT VAPLO_JS_PEERS OR NOT VAPLO_GO_QUICPEER OR NOT TARGET p2p_host)
  return()
endif()
vaplo_test(interop_quic_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_test.cpp LIBS p2p_host p2p_protocol_ping test_support
           DEFINITIONS VAPLO_JS_PEER_DIR="${CMAKE_SOURCE_DIR}/tests/interop/js" VAPLO_GO_QUICPEER="${VAPLO_GO_QUICPEER}"
           DEPENDS go_quicpeer)
