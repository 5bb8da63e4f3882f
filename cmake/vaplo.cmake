# Helpers shared by every directory's CMakeLists.

# vaplo_test(NAME [CONCURRENCY] SOURCES src... LIBS lib... [DEFINITIONS def...] [DEPENDS target...]
#            [FILTER gtest-filter] [ENVIRONMENT var=value...]): one GoogleTest binary registered
# with CTest. CONCURRENCY marks suites whose threads or tasks meet in shared state: the TSan stage
# builds only those (target tsan_tests) and runs them by the label "concurrency". DEFINITIONS are
# compile definitions, DEPENDS targets built first (programs a test runs). FILTER registers one
# CTest test running the matching cases instead of one test per case; ENVIRONMENT is set for it.
function(vaplo_test name)
  if(NOT VAPLO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CONCURRENCY" "FILTER" "SOURCES;LIBS;DEFINITIONS;DEPENDS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(labels "")
  if(T_CONCURRENCY)
    set(labels concurrency)
    set_property(GLOBAL APPEND PROPERTY VAPLO_CONCURRENCY_TESTS ${name})
  endif()
  if(T_FILTER)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=${T_FILTER})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${labels}" ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${labels}")
  endif()
endfunction()

# vaplo_fuzz(NAME SOURCE src LIBS lib...): a libFuzzer target under clang with VAPLO_FUZZ,
# otherwise the same entry point linked to a replay main that runs fuzz/corpus/NAME/*.
# Either way CTest replays the corpus so every crash found once stays fixed.
function(vaplo_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(VAPLO_FUZZ)
    add_executable(${target} ${F_SOURCE})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replayMain.cpp)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(VAPLO_TESTS)
    if(VAPLO_FUZZ)
      add_test(NAME ${target}_replay COMMAND ${target} -runs=0 ${corpus})
    else()
      add_test(NAME ${target}_replay COMMAND ${target} ${corpus})
    endif()
  endif()
endfunction()

# vaplo_bench(NAME SOURCES src... LIBS lib...): a Google Benchmark program bench_NAME.
function(vaplo_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# vaplo_protobuf(TARGET PROTO): compiles PROTO, a .proto file of the calling directory, into
# TARGET. The C++ is generated under the build tree with its path from the source root, so the
# message files of different layers never clash in protobuf's global registry, and a source
# includes it as "<dir>/<name>.pb.h". Generated code is compiled without warnings (they are
# protoc's, not ours); protobuf is linked privately, as no header of ours exposes it.
function(vaplo_protobuf target proto)
  set(pb_out ${PROJECT_BINARY_DIR}/proto)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
  string(REGEX REPLACE "\\.proto$" "" rel ${rel})
  set(pb_srcs ${pb_out}/${rel}.pb.cc ${pb_out}/${rel}.pb.h)
  add_custom_command(
    OUTPUT ${pb_srcs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pb_out}
    COMMAND protobuf::protoc --cpp_out=${pb_out} -I ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
    VERBATIM)
  set_source_files_properties(${pb_srcs} PROPERTIES COMPILE_OPTIONS -w)
  target_sources(${target} PRIVATE ${pb_srcs})
  target_include_directories(${target} PRIVATE ${pb_out})
  target_link_libraries(${target} PRIVATE protobuf::libprotobuf)
endfunction()
