# Helpers shared by every directory's CMakeLists.

# vaplo_test(NAME src... LIBS lib...): one GoogleTest binary registered with CTest.
function(vaplo_test name)
  if(NOT VAPLO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
