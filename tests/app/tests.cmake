# The Qt user interface, offscreen; absent from builds without the GUI.
if(NOT TARGET vaplo_app)
  return()
endif()

find_package(Qt6 REQUIRED COMPONENTS Test)
if(VAPLO_SANITIZE MATCHES "thread")
  # Under ThreadSanitizer: the tests whose threads meet in our own code, the log and the
  # connections list fed from many threads. Qt is not instrumented and its locks are invisible
  # to TSan, so tsan-qt.supp excuses races inside Qt and nothing else; the handler tests (work
  # handed through Qt's thread pool) and the program runs stay with the other builds.
  vaplo_test(app_gui_test CONCURRENCY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guiRun.cpp
    LIBS vaplo_metadata vaplo_app Qt6::Test DEFINITIONS ${VAPLO_VERSION_DEFINITIONS}
    FILTER Gui.LogFrom*:Gui.LogError*:Connections.*
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan-qt.supp")
else()
  vaplo_test(app_gui_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guiRun.cpp
    LIBS vaplo_metadata vaplo_app Qt6::Test DEFINITIONS ${VAPLO_VERSION_DEFINITIONS})

  # The built program itself, run as a child process.
  vaplo_test(app_vaplo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vaplo_test.cpp
    DEFINITIONS VAPLO_BINARY="$<TARGET_FILE:vaplo>" DEPENDS vaplo)

  # The Gui with real nodes on loopback.
  vaplo_test(app_network_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guiRun.cpp
    LIBS vaplo_metadata vaplo_app Qt6::Test)
endif()
