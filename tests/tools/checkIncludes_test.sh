#!/usr/bin/env bash
# The include check on small trees built here: each case is a few one-line files, whether the
# check must pass, and what its report must name. Usage: checkIncludes_test.sh <check script>
set -euo pipefail
check=$1
work=$(mktemp -d /tmp/vaplo-includes-XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
# run <name> <want: pass|fail> <report texts, |-separated, or -> <file=include>...
run() {
  local name=$1 want=$2 text=$3 tree="$work/$1" spec file included status=0 out
  shift 3
  mkdir -p "$tree"
  for spec in "$@"; do
    file=${spec%%=*}
    included=${spec#*=}
    mkdir -p "$tree/$(dirname "$file")"
    [ -n "$included" ] && printf '#include %s\n' "$included" >>"$tree/$file"
    touch "$tree/$file"
  done
  out=$(bash "$check" "$tree" 2>&1) || status=$?
  if [[ $want == pass && $status -ne 0 ]] || [[ $want == fail && $status -ne 1 ]]; then
    echo "FAIL $name: exit status $status, wanted $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  if [[ $text != - ]]; then
    local part
    IFS='|' read -r -a parts <<<"$text"
    for part in "${parts[@]}"; do
      if [[ $out != *"$part"* ]]; then
        echo "FAIL $name: the report lacks \"$part\""; echo "$out"; failures=$((failures + 1)); return
      fi
    done
  fi
  echo "ok   $name"
}

run "downward include" pass - \
  'p2p/base/result.hpp=' 'p2p/host/host.hpp="p2p/base/result.hpp"'
run "include within a layer's sub-folders" pass - \
  'p2p/security/noise/a.hpp=' 'p2p/security/tls/b.cpp="p2p/security/noise/a.hpp"'
run "system and library headers" pass - \
  'p2p/base/a.cpp=<vector>' 'p2p/base/b.cpp=<boost/asio/post.hpp>' 'app/gui.cpp=<QLabel>'
run "the top folders include any layer" pass - \
  'app/gui.hpp=' 'tests/app/gui_test.cpp="app/gui.hpp"' 'tools/node.cpp="app/gui.hpp"' \
  'bench/b.cpp="app/gui.hpp"' 'fuzz/f.cpp="app/gui.hpp"' 'main.cpp="app/gui.hpp"'
run "upward include in p2p" fail 'p2p/crypto/key.cpp:1: includes p2p/host/host.hpp (p2p/host)' \
  'p2p/host/host.hpp=' 'p2p/crypto/key.cpp="p2p/host/host.hpp"'
run "upward include in angle brackets" fail 'p2p/base/a.hpp:1: includes p2p/network/network.hpp' \
  'p2p/network/network.hpp=' 'p2p/base/a.hpp=<p2p/network/network.hpp>'
run "a transport includes the network above it" fail 'includes p2p/network/network.hpp (p2p/network)' \
  'p2p/network/network.hpp=' 'p2p/transport/tcp/tcp.cpp="p2p/network/network.hpp"'
run "core includes the application" fail 'core/node/listen.cpp:1: includes app/gui.hpp (app)' \
  'app/gui.hpp=' 'core/node/listen.cpp="app/gui.hpp"'
run "a layer includes test support" fail 'includes tests/support/pipe.hpp (tests)' \
  'tests/support/pipe.hpp=' 'p2p/muxer/yamux.cpp="tests/support/pipe.hpp"'
run "relative include of a higher layer" fail 'includes p2p/host/host.hpp (p2p/host)' \
  'p2p/host/host.hpp=' 'p2p/record/record.cpp="../host/host.hpp"'
run "every upward include is reported" fail \
  'p2p/base/b.hpp:1: includes app/gui.hpp|p2p/base/b.hpp:2: includes core/log/entry.hpp' \
  'core/log/entry.hpp=' 'app/gui.hpp=' 'p2p/base/b.hpp="app/gui.hpp"' 'p2p/base/b.hpp="core/log/entry.hpp"'

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
