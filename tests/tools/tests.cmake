# The include check: on small trees that break the layer order, and on this repository's own.
find_program(BASH_EXECUTABLE bash REQUIRED)
add_test(NAME tools_checkIncludes_cases
         COMMAND ${BASH_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/checkIncludes_test.sh ${PROJECT_SOURCE_DIR}/tools/checkIncludes.sh)
add_test(NAME tools_checkIncludes_tree COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/checkIncludes.sh ${PROJECT_SOURCE_DIR})
