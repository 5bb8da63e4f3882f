# Coroutine helpers and byte streams of p2p/base (header-only, over Asio).
vaplo_test(p2p_base_async_test CONCURRENCY SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_test.cpp
           LIBS p2p_base test_support)
