# Shared test fixtures: in-memory pipes and failing streams for layer tests, js-libp2p peers.
add_library(test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/pipe.cpp ${CMAKE_CURRENT_LIST_DIR}/jsPeer.cpp)
target_link_libraries(test_support PUBLIC p2p_base p2p_multiaddr Boost::headers Threads::Threads)
