# The activity log under load from network threads; a plain program that prints its figures.
if(NOT TARGET vaplo_app)
  return()
endif()
add_executable(bench_guiLog ${CMAKE_CURRENT_LIST_DIR}/guiLog.cpp)
target_link_libraries(bench_guiLog PRIVATE vaplo_metadata vaplo_app)
