#!/usr/bin/env bash
# Builds and runs every test: the unit and integration suites, the same under ASan+UBSan and under
# TSan, short bounded fuzz runs, interop with js-libp2p peers and the GUI under Xvfb.
# VAPLO_STAGES picks stages (default: all), e.g. VAPLO_STAGES="unit gui".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stages=${VAPLO_STAGES:-"unit asan tsan fuzz gui"}
fuzz_seconds=${VAPLO_FUZZ_SECONDS:-10}
jobs=$(nproc)

bash "$root/tools/setup.sh"

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
}

stage_unit() {
  configure test -DCMAKE_BUILD_TYPE=Release -DVAPLO_BENCH=ON
  (cd "$root/build/test" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

stage_asan() {
  configure asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DVAPLO_SANITIZE=address,undefined
  (cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" --output-on-failure --timeout 900)
}

stage_tsan() {
  # Qt's own threads are not TSan-instrumented: the GUI is covered by the other stages.
  configure tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DVAPLO_SANITIZE=thread -DVAPLO_GUI=OFF
  (cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" --output-on-failure --timeout 900)
}

stage_fuzz() {
  configure fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
    -DVAPLO_FUZZ=ON -DVAPLO_SANITIZE=address,undefined -DVAPLO_GUI=OFF -DVAPLO_TESTS=OFF
  local work="$root/build/fuzz/work" target name
  for target in "$root"/build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target"); name=${name#fuzz_}
    mkdir -p "$work/$name"
    echo "fuzz: $name for ${fuzz_seconds}s"
    "$target" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=0 \
      "$work/$name" "$root/fuzz/corpus/$name" >"$work/$name.log" 2>&1 ||
      { tail -50 "$work/$name.log"; return 1; }
  done
}

stage_gui() {
  [ -x "$root/tests/gui/run.sh" ] || { echo "gui: no Xvfb tests yet"; return 0; }
  bash "$root/tests/gui/run.sh" "$root/build/test"
}

for s in $stages; do
  echo "=== stage: $s"
  "stage_$s"
done
echo "=== all stages passed: $stages"
