# X11 probes for tests/gui/run.sh, the real-window test under Xvfb.
if(NOT TARGET vaplo_app)
  return()
endif()
find_package(X11 REQUIRED)
add_executable(gui_x11 ${CMAKE_CURRENT_LIST_DIR}/x11.cpp)
target_link_libraries(gui_x11 PRIVATE X11::X11)
# The version and build number the window title shows, for run.sh to expect.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/metadata.env
     CONTENT "version=${PROJECT_VERSION}\nbuild_number=${VAPLO_BUILD_NUMBER}\n")
