vaplo_test(p2p_muxer_yamux_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/sessionState_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
           LIBS p2p_muxer test_support)
