# The Go QUIC test peer (draft-29 and v1), built offline from Debian's golang-go and quic-go.
# Included from tests/CMakeLists.txt before every tests.cmake, so any of them may use
#   VAPLO_GO_QUICPEER  the peer's path (empty when Go or quic-go is missing)
#   go_quicpeer        the target that builds it (DEPENDS go_quicpeer)
set(VAPLO_GOCODE_DIR /usr/share/gocode CACHE PATH "GOPATH entry holding Debian's Go libraries")
find_program(GO_EXECUTABLE go)
set(VAPLO_GO_QUICPEER "")
if(GO_EXECUTABLE AND EXISTS ${VAPLO_GOCODE_DIR}/src/github.com/lucas-clemente/quic-go)
  set(go_out ${CMAKE_BINARY_DIR}/go)
  set(VAPLO_GO_QUICPEER ${go_out}/quicpeer)
  file(GLOB go_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/quicpeer/*.go)
  add_custom_command(OUTPUT ${VAPLO_GO_QUICPEER}
    COMMAND ${CMAKE_COMMAND} -E env VAPLO_GOCODE=${VAPLO_GOCODE_DIR} GO=${GO_EXECUTABLE}
            ${CMAKE_CURRENT_LIST_DIR}/build.sh ${go_out}
    DEPENDS ${go_sources} ${CMAKE_CURRENT_LIST_DIR}/build.sh
    COMMENT "Building the Go QUIC test peer"
    VERBATIM)
  # In the default build: the selftest and the QUIC interop tests run what is already built.
  add_custom_target(go_quicpeer ALL DEPENDS ${VAPLO_GO_QUICPEER})
elseif(VAPLO_REQUIRE_INTEROP)
  message(FATAL_ERROR "The Go QUIC test peer cannot be built (go, or quic-go in ${VAPLO_GOCODE_DIR}): "
    "run tools/setup.sh, which installs golang-go and golang-github-lucas-clemente-quic-go-dev.")
else()
  message(STATUS "Go or quic-go missing (run tools/setup.sh): QUIC interop with the Go peer skipped")
endif()
