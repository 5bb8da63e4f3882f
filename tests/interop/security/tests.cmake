# Our Noise and TLS through the connection upgrade against js-libp2p peers (tests/interop/js).
if(NOT VAPLO_JS_PEERS)
  return()
endif()
vaplo_test(interop_js_security_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp
           LIBS p2p_upgrade p2p_transport test_support DEFINITIONS VAPLO_JS_PEER_DIR="${VAPLO_JS_PEER_DIR}")
