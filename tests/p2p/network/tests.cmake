vaplo_test(p2p_network_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/dial_test.cpp ${CMAKE_CURRENT_LIST_DIR}/trim_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/limits_test.cpp
           LIBS p2p_network)
