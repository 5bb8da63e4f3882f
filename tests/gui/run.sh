#!/usr/bin/env bash
# Real-window test: the built application on its own Xvfb display with trayer as the tray host.
# Checks the window, close-to-tray, the tray menu's Show and Quit, "systray", and SIGTERM.
# Usage: tests/gui/run.sh <build dir>   (needs <build dir>/vaplo, <build dir>/tests/gui_x11 and
# <build dir>/tests/metadata.env, which the build writes)
# Screenshots go to tests/gui/artifacts/; docs/screenshot.png is written when it is missing or
# when VAPLO_UPDATE_SCREENSHOT=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh <build dir>}" && pwd)
app="$build/vaplo"
x11="$build/tests/gui_x11"
artifacts="$root/tests/gui/artifacts"
# shellcheck source=/dev/null
. "$build/tests/metadata.env"
title="VAPLO Application v$version build $build_number"
timeout_s=20  # every wait below gives up after this long

for tool in "$app" "$x11"; do
  [ -x "$tool" ] || { echo "gui: $tool is not built" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/vaplo-gui-XXXXXX)
mkdir -m 700 "$tmp/xdg"
mkdir -p "$artifacts"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "gui: FAIL: $*" >&2
  cp "$tmp"/*.log "$artifacts/" 2>/dev/null || true
  import -display "$DISPLAY" -window root "$artifacts/failure.png" 2>/dev/null || true
  exit 1
}

# poll <tenths of a second> <command...>: whether the command succeeds within that time.
poll() {
  local tries=$1
  shift
  until "$@" >/dev/null 2>&1; do
    ((tries-- > 0)) || return 1
    sleep 0.1
  done
}

# wait_for <what> <command...>: polls the command until it succeeds or the time is up.
wait_for() {
  local what=$1 end=$((SECONDS + timeout_s))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || fail "timed out waiting for $what"
    sleep 0.1
  done
}

main_window() { xdotool search --name "^${title}\$" | head -1; }
window_shown() { [ -n "$(xdotool search --onlyvisible --name "^${title}\$")" ]; }
window_hidden() { ! window_shown; }
# "x,y width x height" of a window, for comparing with where it should be.
placement() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
    /Width:/ {w = $2} /Height:/ {h = $2} END {print x "," y " " w "x" h}'
}
centred="128,105 1024x590"  # on the 1280x800 screen
# A child that has exited stays a zombie until waited for, so look at its state, not kill -0.
ended() {
  local state
  state=$(ps -o stat= -p "$1") || return 0
  [[ $state == Z* ]]
}
running() { ! ended "$1"; }

# The tray icon: the application's window embedded in trayer's panel (of process $1, if given).
tray_icon() {
  local w
  for w in $(xdotool search ${1:+--pid "$1"} --class '^vaplo$'); do
    [ "$(xdotool getwindowname "$w")" = "VAPLO" ] && xwininfo -id "$w" | grep -q 'Width: 2[0-9]$' && { echo "$w"; return 0; }
  done
  return 1
}
visible_windows() { xdotool search --onlyvisible --class '^vaplo$' | wc -l; }
more_windows_than() { [ "$(visible_windows)" -gt "$1" ]; }

# tray_choose <n> [pid]: opens the tray menu (of process pid) and picks its n-th entry (the
# separator is skipped). A click that arrives while the previous menu is still closing is lost,
# so it clicks again.
tray_choose() {
  local icon before end=$((SECONDS + timeout_s))
  icon=$(tray_icon "${2:-}") || fail "no tray icon"
  before=$(visible_windows)
  until xdotool mousemove --window "$icon" 10 10 click 3 && poll 10 more_windows_than "$before"; do
    ((SECONDS < end)) || fail "timed out waiting for the tray menu"
  done
  xdotool key $(for _ in $(seq "$1"); do printf 'Down '; done) Return
}

# expect_exit <pid> <status>
expect_exit() {
  local status=0
  wait_for "the application to end" ended "$1"
  wait "$1" || status=$?
  [ "$status" -eq "$2" ] || fail "exit status $status, wanted $2"
}

# Own display on the local socket only; -displayfd picks a free display number.
Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x800x24 5>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
wait_for "Xvfb" test -s "$tmp/display"
export DISPLAY=":$(cat "$tmp/display")"
export XDG_RUNTIME_DIR="$tmp/xdg"
unset QT_QPA_PLATFORM

trayer --edge top --align right --widthtype request --height 32 --transparent false \
  >"$tmp/trayer.log" 2>&1 &
pids+=($!)
wait_for "the tray host" "$x11" tray-ready

echo "gui: display $DISPLAY"

# 1. A plain start: window shown, close hides it to the tray, Show brings it back, SIGTERM ends.
mkdir "$tmp/plain"
cd "$tmp/plain"
"$app" >"$tmp/plain.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for "the main window" window_shown
wait_for "the tray icon" tray_icon
[ "$(cat vaplo.lock)" = "1" ] || fail "lock file does not hold 1"
win=$(main_window)
[ "$(placement "$win")" = "$centred" ] || fail "window not 1024x590 and centred: $(placement "$win")"

# Screenshot once the window has painted (its centre is no longer the black root).
painted() { [ "$(convert "$artifacts/window.png" -format '%[pixel:p{640,300}]' info:)" != "srgb(0,0,0)" ]; }
shoot() { import -window root "$artifacts/window.png" && painted; }
wait_for "the window to paint" shoot

"$x11" close "$win"
wait_for "the window to hide" window_hidden
running "$pid" || fail "closing the window ended the application"

tray_choose 1  # Show
wait_for "Show to show the window" window_shown
[ "$(placement "$win")" = "$centred" ] || fail "Show moved the window: $(placement "$win")"
import -window root "$artifacts/shown-again.png"

"$x11" close "$win"
wait_for "the window to hide again" window_hidden
kill -TERM "$pid"
expect_exit "$pid" 0
[ ! -e vaplo.lock ] || fail "lock file left behind after SIGTERM"

# 2. "systray": no window until Show, then centred; Quit ends with status 0.
mkdir "$tmp/systray"
cd "$tmp/systray"
"$app" systray >"$tmp/systray.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for "the tray icon" tray_icon
window_hidden || fail "systray start showed the window"
tray_choose 1  # Show
wait_for "Show to show the window" window_shown
[ "$(placement "$(main_window)")" = "$centred" ] || fail "first Show not centred: $(placement "$(main_window)")"
tray_choose 2  # Quit
expect_exit "$pid" 0
[ ! -e vaplo.lock ] || fail "lock file left behind after Quit"

# 3. A second instance in the same directory is refused at once, without a window.
mkdir "$tmp/locked"
cd "$tmp/locked"
echo held >vaplo.lock
"$app" >"$tmp/locked.log" 2>&1 &
pid=$!
pids+=("$pid")
expect_exit "$pid" 0
[ -z "$(xdotool search --name "^${title}\$")" ] || fail "refused start made a window"
[ "$(cat vaplo.lock)" = "held" ] || fail "refused start changed the lock file"

# 4. Two instances as two people would use them: A starts and copies its connection string, B
#    pastes it and connects, a headless node joins A too; "Quit" on A ends it with status 0, and
#    the others see their streams to A end.
node_bin="$build/tools/vaplo-node"
# Places in the window's content (see docs/screenshot.png).
start_at="61 471"; copy_at="182 471"; entry_at="500 499"; connect_at="61 527"; conn_tab_at="142 23"; node_tab_at="51 23"
first_id_cell_at="600 82"
# click <window> <x y>: raises the window (there is no window manager) and clicks in it.
click() {
  xdotool windowraise "$1"
  sleep 0.2
  xdotool mousemove --window "$1" $2 click 1
  sleep 0.3
}
clipboard() { xclip -o -selection clipboard 2>/dev/null; }
has_full_address() { clipboard | grep -Eq '^/ip4/[0-9.]+/tcp/[0-9]+/p2p/12D3KooW[1-9A-HJ-NP-Za-km-z]{44}$'; }
count_in() { grep -c -- "$2" "$1" 2>/dev/null || true; }
at_least() { [ "$(count_in "$1" "$2")" -ge "$3" ]; }
shoot_window() { xdotool windowraise "$1"; sleep 0.5; import -window "$1" "$artifacts/$2.png"; }

mkdir "$tmp/a" "$tmp/b"
# Both windows have the same title: each is told apart as the one that was not there before.
new_window() { xdotool search --onlyvisible --name "^${title}\$" | grep -vx "${1:-none}" | head -1; }
cd "$tmp/a"
"$app" >"$tmp/a.log" 2>&1 &
pid_a=$!
pids+=("$pid_a")
wait_for "A's window" new_window
win_a=$(new_window)
xdotool windowmove "$win_a" 0 0
cd "$tmp/b"
"$app" >"$tmp/b.log" 2>&1 &
pid_b=$!
pids+=("$pid_b")
wait_for "B's window" new_window "$win_a"
win_b=$(new_window "$win_a")
xdotool windowmove "$win_b" 256 210
sleep 0.5

click "$win_a" "$start_at"
click "$win_b" "$start_at"
echo -n "nothing yet" | xclip -selection clipboard
copy_a() { click "$win_a" "$copy_at"; has_full_address; }
wait_for "A's connection string on the clipboard" copy_a
address_a=$(clipboard)
echo "gui: A is $address_a"

click "$win_b" "$entry_at"
xdotool key --window "$win_b" ctrl+v
sleep 0.3
click "$win_b" "$connect_at"

# The headless node dials A.
[ -x "$node_bin" ] || fail "$node_bin is not built"
"$node_bin" "$address_a" >"$tmp/c.log" 2>&1 &
pid_c=$!
pids+=("$pid_c")
id_a=${address_a##*/}
wait_for "the headless node to reach A" at_least "$tmp/c.log" "] Peer added: $id_a" 1

# A js-libp2p DNN peer joins through A as well; A's node list then leads it to B and C.
node "$root/tests/interop/js/dnn-peer.mjs" --connect "$address_a" >"$tmp/j.log" 2>&1 &
pid_j=$!
pids+=("$pid_j")
wait_for "the js peer to start" grep -q '"event":"ready"' "$tmp/j.log"
id_j=$(sed -n 's/.*"event":"ready","peerId":"\([^"]*\)".*/\1/p' "$tmp/j.log" | head -1)
copy_b() { click "$win_b" "$copy_at"; has_full_address && [ "$(clipboard)" != "$address_a" ]; }
wait_for "B's connection string on the clipboard" copy_b
id_b=$(clipboard)
id_b=${id_b##*/}
id_c=$(sed -n 's/^Connection string: .*\/p2p\///p' "$tmp/c.log" | head -1)
[ -n "$id_c" ] || id_c=$(grep -o '/p2p/12D3KooW[1-9A-HJ-NP-Za-km-z]*' "$tmp/c.log" | head -1 | cut -d/ -f3)
js_added() { grep '"event":"add"' "$tmp/j.log" | grep -c -e "\"$id_a\"" -e "\"$id_b\"" -e "\"$id_c\""; }
js_meshed() { [ "$(js_added)" -ge 3 ]; }
wait_for "the js peer to reach A, B and the headless node" js_meshed
wait_for "the headless node to reach the js peer" at_least "$tmp/c.log" "] Peer added: $id_j" 1

# table_ids <window>: the ID column of a window's connections table, read cell by cell through
# the clipboard (a table view copies its current cell on ctrl+c); stops at the first empty row.
table_ids() {
  local win=$1 row id
  click "$win" "$conn_tab_at"
  click "$win" "$first_id_cell_at"
  for row in $(seq 1 20); do
    echo -n "-" | xclip -selection clipboard
    xdotool key --window "$win" ctrl+c
    sleep 0.2
    id=$(clipboard)
    [ -n "$id" ] && [ "$id" != "-" ] || break
    echo "$id"
    xdotool key --window "$win" Down
  done
}
sorted_ids() { printf '%s\n' "$@" | sort -u | tr '\n' ' '; }
# table_is <window> <id>...: the table lists these peers and no others. A peer may have two rows:
# when two nodes learn of each other at once, each dials the other and both streams stay.
table_is() {
  local win=$1
  shift
  [ "$(table_ids "$win" | sort -u | tr '\n' ' ')" = "$(sorted_ids "$@")" ]
}
wait_for "B's table to list A, the headless node and the js peer" table_is "$win_b" "$id_a" "$id_c" "$id_j"
wait_for "A's table to list B, the headless node and the js peer" table_is "$win_a" "$id_b" "$id_c" "$id_j"

click "$win_a" "$conn_tab_at"
click "$win_b" "$conn_tab_at"
shoot_window "$win_a" a-connections
shoot_window "$win_b" b-connections
click "$win_a" "$node_tab_at"
click "$win_b" "$node_tab_at"
shoot_window "$win_a" a-log
shoot_window "$win_b" b-log
if [ "${VAPLO_UPDATE_SCREENSHOT:-0}" = 1 ]; then
  mkdir -p "$root/docs"
  cp "$artifacts/a-log.png" "$root/docs/screenshot.png"
fi

tray_choose 2 "$pid_a"  # Quit
expect_exit "$pid_a" 0
[ ! -e "$tmp/a/vaplo.lock" ] || fail "A left its lock file behind"
wait_for "the headless node to see its stream to A end" at_least "$tmp/c.log" "] Peer removed: $id_a" 1
at_least "$tmp/c.log" "] Error: stream reset" 1 || fail "the headless node did not log stream reset"
js_removed_a() { grep '"event":"remove"' "$tmp/j.log" | grep -q "\"$id_a\""; }
wait_for "the js peer to see its stream to A end" js_removed_a
wait_for "B's row for A to leave" table_is "$win_b" "$id_c" "$id_j"
click "$win_b" "$conn_tab_at"
shoot_window "$win_b" b-after-quit
running "$pid_b" || fail "B ended with A"
kill -TERM "$pid_b" "$pid_c" "$pid_j"
expect_exit "$pid_b" 0

echo "gui: all checks passed"
