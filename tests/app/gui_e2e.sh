#!/usr/bin/env bash
# Two quorbel windows under Xvfb, each with its own HOME and PulseAudio null sink,
# meet through a local quorbel-server as a new user would drive them: Host,
# Connect, copy the room code, Join with it in the other window, Connect; both
# record (a file on each side shows both reached the session), Disconnect, close.
# Screenshots of every screen, dark and light, go to <build>/screenshots.
# Usage: gui_e2e.sh <build dir> <source dir>. Exit 77: skipped (says why).
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
shots="$build/screenshots"

skip() { echo "gui_e2e skipped: $*"; exit 77; }
fail() { echo "gui_e2e FAILED: $*" >&2; exit 1; }

for tool in Xvfb xdotool import pactl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
for program in quorbel quorbel-server tests/gui_layout_probe; do
  [ -x "$build/$program" ] || skip "$build/$program is not built"
done
# Without a display there is no window: one line on standard error, status 1.
no_window=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent "$build/quorbel" 2>&1 >/dev/null)
no_window_status=$?
[ "$no_window_status" -eq 1 ] || fail "without a display quorbel exited with $no_window_status"
case "$no_window" in
  "Error: "*) ;;
  *) fail "without a display quorbel said: $no_window" ;;
esac

bash "$source_dir/scripts/start-sound-server.sh" || skip "no PulseAudio sound server could be started"
# Each window gets a HOME of its own, where the sound server could not be found: name it.
pulse_server=$(pactl info | sed -n 's/^Server String: //p')
case "$pulse_server" in
  /*) pulse_server="unix:$pulse_server" ;;
esac
export PULSE_SERVER="$pulse_server"
[ -f "$HOME/.config/pulse/cookie" ] && export PULSE_COOKIE="$HOME/.config/pulse/cookie"

# In a sanitizer build the windows are checked for memory errors but not for
# leaks: the sound and GL plugins they load and unload leave reports that name
# no module. The headless tests keep the leak check for quorbel's own code.
window_asan_options="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

work=$(mktemp -d /tmp/quorbel-gui-e2e-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Layout of the real screens at the window's size, for the clicks below.
"$build/tests/gui_layout_probe" 6 >"$work/layout" || fail "the layout probe failed"
at() { awk -v name="$1" '$1 == name { print $2, $3 }' "$work/layout"; }

# A display of our own.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1100x500x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

# The signaling server on a free port (the next two ports carry its UDP).
port=""
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 30000))
  "$build/quorbel-server" --listen "127.0.0.1:$candidate" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && { port=$candidate; break; }
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] && { pids+=("$server_pid"); break; }
  kill "$server_pid" 2>/dev/null
done
[ -n "$port" ] || fail "quorbel-server did not start"

# One user: a home folder whose settings name the server, the sound server's
# "pulse" device, a recordings folder and a theme.
make_home() {
  local name=$1 dark=$2
  mkdir -p "$work/$name/.config/quorbel"
  cat >"$work/$name/.config/quorbel/settings.json" <<JSON
{
  "recordings_folder": "$work/$name/takes",
  "server_addr": "127.0.0.1:$port",
  "input_device": "pulse",
  "output_device": "pulse",
  "dark_mode": $dark
}
JSON
}

# Sets started_pid and started_window.
start_window() {
  local name=$1 sink=$2
  ASAN_OPTIONS="$window_asan_options" HOME="$work/$name" XDG_CONFIG_HOME="$work/$name/.config" PULSE_SINK="$sink" \
    PULSE_SOURCE="$sink.monitor" "$build/quorbel" >"$work/$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  started_window=""
  for _ in $(seq 100); do
    started_window=$(xdotool search --all --pid "$started_pid" --class quorbel 2>/dev/null | head -n1)
    [ -n "$started_window" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || fail "quorbel ($name) ended: $(cat "$work/$name.log")"
    sleep 0.1
  done
  fail "no window for quorbel ($name)"
}

click() {  # window, control name from the layout
  local window=$1 position
  position=$(at "$2")
  [ -n "$position" ] || fail "no position for $2"
  # shellcheck disable=SC2086
  xdotool mousemove --window "$window" $position click 1
  sleep 0.3
}

shot() {  # window, file name
  sleep 0.4
  import -window "$1" "$shots/$2.png" || fail "screenshot $2"
}

wait_for_file() {  # folder; a recording with more than its 68-byte header
  for _ in $(seq 100); do
    for file in "$1"/*.wav; do
      [ -f "$file" ] && [ "$(stat -c %s "$file")" -gt 68 ] && return 0
    done
    sleep 0.1
  done
  return 1
}

mkdir -p "$shots"
make_home host true
make_home joiner false
start_window host quorbel_a
host_pid=$started_pid host_window=$started_window
start_window joiner quorbel_b
joiner_pid=$started_pid joiner_window=$started_window
xdotool windowmove "$host_window" 0 0
xdotool windowmove "$joiner_window" 560 0
sleep 0.5

# Title and window class are the program's name; the size comes from the
# settings (none stored: 500 x 450) and cannot go below 200 x 200.
[ "$(xdotool getwindowname "$host_window")" = "quorbel" ] || fail "window title"
xprop -id "$host_window" WM_CLASS | grep -q '"quorbel", "quorbel"' || fail "window class"
xwininfo -id "$host_window" | grep -q 'Width: 500' || fail "window width"
xwininfo -id "$host_window" | grep -q 'Height: 450' || fail "window height"
xprop -id "$host_window" WM_NORMAL_HINTS | grep -q 'minimum size: 200 by 200' || fail "minimum size"

shot "$host_window" home-dark
shot "$joiner_window" home-light
click "$host_window" gear
shot "$host_window" settings-dark
click "$host_window" done
click "$joiner_window" gear
shot "$joiner_window" settings-light
click "$joiner_window" done

# Host: Connect, then copy the room code it shows.
click "$host_window" connect
sleep 1
shot "$host_window" connecting-dark
click "$host_window" copy_room_code

# Joiner: Join puts the cursor in the room code field; paste, Connect.
click "$joiner_window" join
xdotool mousemove --window "$joiner_window" $(at room_code_field)
xdotool key --clearmodifiers ctrl+v
sleep 0.3
shot "$joiner_window" join-light
click "$joiner_window" connect

# Both record: a file on each side is the proof that both reached the session.
sleep 3
shot "$host_window" session-dark
shot "$joiner_window" session-light
click "$host_window" record
click "$joiner_window" record
wait_for_file "$work/host/takes" || fail "no recording on the host's side"
wait_for_file "$work/joiner/takes" || fail "no recording on the joiner's side"
shot "$host_window" session-recording-dark
shot "$joiner_window" session-recording-light
click "$host_window" stop_recording
click "$joiner_window" stop_recording
click "$host_window" disconnect
click "$joiner_window" disconnect
shot "$host_window" home-after-dark

# The light theme of the host's connecting screen, then Cancel.
click "$host_window" gear
click "$host_window" dark_mode
click "$host_window" done
click "$host_window" connect
sleep 1
shot "$host_window" connecting-light
click "$host_window" cancel

# Closing ends both programs normally; the theme choice was saved at Done.
kill -TERM "$host_pid" "$joiner_pid"
for pid in "$host_pid" "$joiner_pid"; do
  wait "$pid" || fail "quorbel exited with status $?: $(grep -h -v -e '^ALSA' -e 'ack' "$work"/host.log "$work"/joiner.log | tail -n 30)"
done
grep -q '"dark_mode": false' "$work/host/.config/quorbel/settings.json" || fail "theme not saved"
ls "$work"/host/takes "$work"/joiner/takes
echo "gui_e2e passed; screenshots in $shots"
