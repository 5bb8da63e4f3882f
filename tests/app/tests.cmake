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
  add_executable(app_gui_test ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guiRun.cpp ${PROJECT_SOURCE_DIR}/metadata_init.cpp)
  target_link_libraries(app_gui_test PRIVATE vaplo_app Qt6::Test GTest::gtest GTest::gtest_main)
  add_test(NAME app_gui_concurrency
    COMMAND app_gui_test --gtest_filter=Gui.LogFrom*:Gui.LogError*:Connections.*)
  set_property(GLOBAL APPEND PROPERTY VAPLO_CONCURRENCY_TESTS app_gui_test)
  set_tests_properties(app_gui_concurrency PROPERTIES TIMEOUT 600 LABELS concurrency ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan-qt.supp")
else()
  vaplo_test(app_gui_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guiRun.cpp ${PROJECT_SOURCE_DIR}/metadata_init.cpp
    LIBS vaplo_app Qt6::Test)

  # The built program itself, run as a child process.
  vaplo_test(app_vaplo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vaplo_test.cpp)
  target_compile_definitions(app_vaplo_test PRIVATE VAPLO_BINARY="$<TARGET_FILE:vaplo>")
  add_dependencies(app_vaplo_test vaplo)

  # The Gui with real nodes on loopback.
  vaplo_test(app_network_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp ${CMAKE_CURRENT_LIST_DIR}/guiRun.cpp ${PROJECT_SOURCE_DIR}/metadata_init.cpp
    LIBS vaplo_app Qt6::Test)
endif()
