vaplo_fuzz(netlink_dump SOURCE ${CMAKE_CURRENT_LIST_DIR}/netlink_dump.cpp LIBS p2p_host)
