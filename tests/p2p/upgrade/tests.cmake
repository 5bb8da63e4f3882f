vaplo_test(p2p_upgrade_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/upgrade_test.cpp LIBS p2p_upgrade test_support)
