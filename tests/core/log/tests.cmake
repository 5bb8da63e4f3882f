vaplo_test(core_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_test.cpp LIBS core_log)
