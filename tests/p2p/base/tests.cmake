vaplo_test(p2p_base_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/format_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/varint_test.cpp ${CMAKE_CURRENT_LIST_DIR}/multibase_test.cpp
           LIBS p2p_base)
