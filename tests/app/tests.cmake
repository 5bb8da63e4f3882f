# The Qt user interface, offscreen; absent from builds without the GUI.
if(NOT TARGET vaplo_app)
  return()
endif()

find_package(Qt6 REQUIRED COMPONENTS Test)
vaplo_test(app_gui_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_test.cpp ${PROJECT_SOURCE_DIR}/metadata_init.cpp
  LIBS vaplo_app Qt6::Test)

# The built program itself, run as a child process.
vaplo_test(app_vaplo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vaplo_test.cpp)
target_compile_definitions(app_vaplo_test PRIVATE VAPLO_BINARY="$<TARGET_FILE:vaplo>")
add_dependencies(app_vaplo_test vaplo)

# The Gui with real nodes on loopback.
vaplo_test(app_network_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp ${PROJECT_SOURCE_DIR}/metadata_init.cpp
  LIBS vaplo_app Qt6::Test)
