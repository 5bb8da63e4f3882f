# The Go QUIC test peer's own check (VAPLO_GO_QUICPEER, interop/go/peer.cmake): it dials itself
# with v1 and draft-29, pings and echoes, and sees every spoilt certificate refused.
if(NOT VAPLO_GO_QUICPEER)
  return()
endif()
add_test(NAME interop_go_quicpeer_selftest COMMAND ${VAPLO_GO_QUICPEER} -selftest)
set_tests_properties(interop_go_quicpeer_selftest PROPERTIES TIMEOUT 120 LABELS interop)
# The peer the way the C++ QUIC tests use it: started through JsPeer::Exec, its ready line read
# with our multiaddr parser, stopped with status 0.
vaplo_test(interop_go_quicpeer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/quicpeer_test.cpp LIBS p2p_multiaddr test_support
           DEFINITIONS VAPLO_GO_QUICPEER="${VAPLO_GO_QUICPEER}" DEPENDS go_quicpeer)
