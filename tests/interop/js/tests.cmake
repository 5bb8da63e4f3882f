# The js-libp2p test peer's own check: two js peers connect, echo and ping. Needs Node.js and the
# packages that tools/setup.sh installs from package-lock.json.
find_program(NODE_EXECUTABLE node)
if(VAPLO_TESTS AND NODE_EXECUTABLE AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/node_modules)
  add_test(NAME interop_js_selftest COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/selftest.mjs)
  set_tests_properties(interop_js_selftest PROPERTIES TIMEOUT 120 LABELS interop)
endif()
