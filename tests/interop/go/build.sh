#!/usr/bin/env bash
# Builds the Go QUIC test peer into <outdir>/quicpeer, offline, from Debian's Go packages: GOPATH
# mode with quic-go from /usr/share/gocode. Caches and work dirs stay under <outdir>, so neither
# the source tree nor $HOME is written.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <outdir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
gocode=${VAPLO_GOCODE:-/usr/share/gocode}
go=${GO:-go}

if ! command -v "$go" >/dev/null; then
  echo "build.sh: go is missing: install golang-go (tools/setup.sh does)" >&2
  exit 1
fi
if [ ! -d "$gocode/src/github.com/lucas-clemente/quic-go" ]; then
  echo "build.sh: quic-go is missing from $gocode: install golang-github-lucas-clemente-quic-go-dev (tools/setup.sh does)" >&2
  exit 1
fi

# GOENV=off ignores a user's go.env; GOPROXY=off makes any fetch attempt fail instead of going
# to the network.
cd "$here/quicpeer"
env GO111MODULE=off GOENV=off GOPROXY=off GOFLAGS= GOTOOLCHAIN=local \
  GOPATH="$out/gopath:$gocode" GOCACHE="$out/gocache" HOME="$out" \
  "$go" build -trimpath -o "$out/quicpeer.tmp" .
mv "$out/quicpeer.tmp" "$out/quicpeer"
