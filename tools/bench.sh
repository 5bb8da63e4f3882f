#!/usr/bin/env bash
# Builds and runs every benchmark (or those named: tools/bench.sh dnn gui). Gates nothing.
# tools/bench.sh --configure only configures the bench build (the test command checks it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAPLO_TESTS=OFF \
  -DVAPLO_BENCH=ON >/dev/null
[ "${1:-}" = "--configure" ] && exit 0
cmake --build "$root/build/bench" -j "$(nproc)"
names=("$@")
for b in "$root"/build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  n=$(basename "$b"); n=${n#bench_}
  if ((${#names[@]})) && [[ ! " ${names[*]} " == *" $n "* ]]; then continue; fi
  echo "=== $n"
  QT_QPA_PLATFORM=offscreen "$b"
done
