# Shared test fixtures: in-memory pipes and failing streams for layer tests.
if(VAPLO_TESTS)
  add_library(test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/pipe.cpp)
  target_link_libraries(test_support PUBLIC p2p_base Boost::headers Threads::Threads)
endif()
