vaplo_test(p2p_host_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp ${CMAKE_CURRENT_LIST_DIR}/addrs_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/netlink_test.cpp ${CMAKE_CURRENT_LIST_DIR}/netns_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/autonat_test.cpp
           LIBS p2p_host)
