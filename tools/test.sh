#!/usr/bin/env bash
# Builds and runs every test: the unit and integration suites, the same under ASan+UBSan and under
# TSan, short bounded fuzz runs (in the ASan stage), interop with js-libp2p peers and the GUI under Xvfb.
# VAPLO_STAGES picks stages (default: all), e.g. VAPLO_STAGES="unit gui".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stages=${VAPLO_STAGES:-"unit asan tsan gui"}
fuzz_seconds=${VAPLO_FUZZ_SECONDS:-5}
jobs=$(nproc)

bash "$root/tools/setup.sh"

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
}

# Sanitizer builds use clang without debug info. ASan+UBSan at -O0 builds in half the time of -O1
# (code generation, not parsing, dominates here) and still runs the suite in a few minutes; TSan
# stays at -O1, where its slow-down is small enough for the timing-bound concurrency tests.
sanitized=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None)

stage_unit() {
  # -O1: the suite needs no more, and it builds much faster than -O3 on two cores.
  configure test -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1" "-DCMAKE_CXX_FLAGS=-O1" -DVAPLO_BENCH=ON
  (cd "$root/build/test" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

# One ASan+UBSan build serves the whole suite and the fuzz targets: every library carries
# libFuzzer's coverage instrumentation, the suite replays each corpus, then each target fuzzes for
# a few seconds. Longer campaigns: VAPLO_STAGES=asan VAPLO_FUZZ_SECONDS=600.
stage_asan() {
  configure asan "${sanitized[@]}" "-DCMAKE_C_FLAGS=-O0" "-DCMAKE_CXX_FLAGS=-O0" -DVAPLO_SANITIZE=address,undefined -DVAPLO_FUZZ=ON -DVAPLO_GUI=OFF
  (cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" --output-on-failure --timeout 900)
  local work="$root/build/asan/fuzz-work" target name
  for target in "$root"/build/asan/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target"); name=${name#fuzz_}
    mkdir -p "$work/$name"
    "$target" -max_total_time="$fuzz_seconds" -max_len=65536 "$work/$name" \
      "$root/fuzz/corpus/$name" >"$work/$name.log" 2>&1 || { tail -50 "$work/$name.log"; return 1; }
    echo "fuzz: $name: $(grep -o 'Done [0-9]* runs' "$work/$name.log" | tail -1)"
  done
}

stage_tsan() {
  # Qt is not TSan-instrumented: the GUI's tests here are its many-threads ones, with Qt-only
  # suppressions (tests/app/tests.cmake).
  # Only the suites labelled "concurrency" are built and run here: codecs and pure state machines
  # have no threads to race, and the other stages cover them.
  cmake -S "$root" -B "$root/build/tsan" -G Ninja "${sanitized[@]}" "-DCMAKE_C_FLAGS=-O1" "-DCMAKE_CXX_FLAGS=-O1" -DVAPLO_SANITIZE=thread >/dev/null
  cmake --build "$root/build/tsan" -j "$jobs" --target tsan_tests
  (cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" -L concurrency --output-on-failure --timeout 900)
}

stage_gui() {
  [ -x "$root/tests/gui/run.sh" ] || { echo "gui: no Xvfb tests yet"; return 0; }
  bash "$root/tests/gui/run.sh" "$root/build/test"
}

for s in $stages; do
  echo "=== stage: $s"
  start=$SECONDS
  "stage_$s"
  echo "=== stage $s passed in $((SECONDS - start)) s"
done
echo "=== all stages passed: $stages"
