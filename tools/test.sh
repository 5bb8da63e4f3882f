#!/usr/bin/env bash
# Builds and runs every test: the include check of the layer order, the README's run command as a
# user runs it, the unit and integration suites, the same under ASan+UBSan and under TSan, short
# bounded fuzz runs (in the ASan stage), interop with js-libp2p peers, the GUI under Xvfb and the
# Debian package.
# VAPLO_STAGES picks stages (default: all), e.g. VAPLO_STAGES="unit gui"; "package" builds on the
# release build of "run".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stages=${VAPLO_STAGES:-"includes run unit asan tsan gui package"}
fuzz_seconds=${VAPLO_FUZZ_SECONDS:-5}
jobs=$(nproc)

bash "$root/tools/setup.sh"

# No include goes up the layer order (tools/checkIncludes.sh holds the order). First, as it takes
# a second and needs no build.
stage_includes() {
  bash "$root/tools/checkIncludes.sh" "$root"
}

configure() {  # dir, cmake args...
  local dir=$1; shift
  # The js-libp2p peers are part of every run of this command: their absence fails configure.
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DVAPLO_REQUIRE_INTEROP=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
}

# ended <pid>: whether the process has exited (a zombie counts: it is only waiting to be reaped).
ended() {
  local state
  state=$(ps -o stat= -p "$1") || return 0
  [[ $state == Z* ]]
}

# The README's run command exactly as a user runs it, in a directory of its own (the lock file
# lies in the working directory): it builds, then the application runs until SIGTERM, which ends
# it with status 0 and its lock file gone. The bench build is configured here too, so neither
# command can break unseen.
stage_run() {
  local dir pid status=0 end
  dir=$(mktemp -d /tmp/vaplo-run-XXXXXX)
  (cd "$dir" && QT_QPA_PLATFORM=offscreen exec bash "$root/tools/run.sh") >"$dir/run.log" 2>&1 &
  pid=$!
  # The build comes first, so the bound is the build's, not the start's.
  end=$((SECONDS + 3600))
  until [ "$(cat "$dir/vaplo.lock" 2>/dev/null)" = "1" ]; do
    if ended "$pid" || ((SECONDS > end)); then
      kill -TERM "$pid" 2>/dev/null || true
      tail -40 "$dir/run.log"
      echo "run: the application did not start (no lock file holding 1)" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "run: the application is running (lock file holds 1)"
  kill -TERM "$pid"
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ] || [ -e "$dir/vaplo.lock" ]; then
    tail -40 "$dir/run.log"
    echo "run: after SIGTERM: status $status, lock file $([ -e "$dir/vaplo.lock" ] && echo left || echo gone)" >&2
    return 1
  fi
  echo "run: SIGTERM ended it with status 0 and removed the lock file"
  rm -rf "$dir"
  bash "$root/tools/bench.sh" --configure
  echo "run: the bench build configures"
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
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DVAPLO_REQUIRE_INTEROP=ON "${sanitized[@]}" "-DCMAKE_C_FLAGS=-O1" "-DCMAKE_CXX_FLAGS=-O1" -DVAPLO_SANITIZE=thread >/dev/null
  cmake --build "$root/build/tsan" -j "$jobs" --target tsan_tests
  (cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" -L concurrency --output-on-failure --timeout 900)
}

# The Debian package from the release build of the run stage: its file list, a valid desktop entry
# and metainfo, dependencies computed from the binaries, and the unpacked vaplo-node runs. It is
# unpacked into a temporary root and never installed on this machine.
stage_package() {
  local build="$root/build/release" tmp deb pid status=0 files expected
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAPLO_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -f "$build"/vaplo_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(echo "$build"/vaplo_*_amd64.deb)
  [ -f "$deb" ] || { echo "package: no vaplo_<version>_amd64.deb in $build" >&2; return 1; }
  echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
  tmp=$(mktemp -d /tmp/vaplo-package-XXXXXX)
  dpkg-deb -x "$deb" "$tmp/root"
  files=$(cd "$tmp/root" && find . -type f | sort)
  expected=$(printf '%s\n' ./usr/bin/vaplo ./usr/bin/vaplo-node ./usr/share/applications/org.vaplo.app.desktop \
    ./usr/share/icons/hicolor/192x192/apps/org.vaplo.app.png ./usr/share/metainfo/org.vaplo.app.metainfo.xml)
  [ "$files" = "$expected" ] || { echo "package: files differ:"; diff <(echo "$expected") <(echo "$files"); return 1; }
  # shlibdeps found the libraries the binaries link.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libqt6widgets6 libssl3 libc6; do
    [[ $depends == *"$lib"* ]] || { echo "package: Depends lacks $lib: $depends" >&2; return 1; }
  done
  desktop-file-validate "$tmp/root/usr/share/applications/org.vaplo.app.desktop"
  appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/org.vaplo.app.metainfo.xml"
  # The unpacked headless node starts, prints its connection string and ends on SIGTERM.
  (cd "$tmp" && exec "$tmp/root/usr/bin/vaplo-node") >"$tmp/node.log" 2>&1 &
  pid=$!
  local end=$((SECONDS + 30))
  until grep -q '^Connection string: /ip4/.*/p2p/' "$tmp/node.log"; do
    if ended "$pid" || ((SECONDS > end)); then
      kill -TERM "$pid" 2>/dev/null || true
      cat "$tmp/node.log"
      echo "package: the unpacked vaplo-node printed no connection string" >&2
      return 1
    fi
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$tmp/node.log"; echo "package: vaplo-node ended with $status" >&2; return 1; }
  echo "package: unpacked vaplo-node printed its connection string and ended with status 0"
  rm -rf "$tmp"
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
