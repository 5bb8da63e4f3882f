#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, skipping what is already there.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libboost1.81-dev libprotobuf-dev protobuf-compiler libssl-dev nlohmann-json3-dev
  xvfb xauth trayer xdotool xclip imagemagick x11-utils clang libclang-rt-14-dev nodejs npm ccache
  dpkg-dev desktop-file-utils appstream libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp3-dev
  golang-go golang-github-lucas-clemente-quic-go-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian's packages (then npm is not a Debian package either).
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# js-libp2p test peers, pinned by the lockfile.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/interop/js/package-lock.json" ]; then
  lock="$root/tests/interop/js/package-lock.json"
  stamp="$root/tests/interop/js/node_modules/.vaplo-lock"
  if ! cmp -s "$lock" "$stamp" 2>/dev/null; then
    (cd "$root/tests/interop/js" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
  fi
fi
