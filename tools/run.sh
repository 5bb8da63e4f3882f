#!/usr/bin/env bash
# Builds the application and starts it; arguments go to the application ("nolocks", "systray").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAPLO_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target vaplo
exec "$root/build/release/vaplo" "$@"
