#!/usr/bin/env bash
# Starts a PulseAudio daemon (when none runs) with null sinks for the tests.
set -uo pipefail
command -v pulseaudio >/dev/null || exit 1
if ! pactl info >/dev/null 2>&1; then
  args=(--daemonize=yes --exit-idle-time=-1 --disallow-exit --log-target=stderr -n
        --load=module-native-protocol-unix --load=module-always-sink)
  [ "$(id -u)" -eq 0 ] && args+=(--system=false)
  pulseaudio "${args[@]}" 2>/dev/null || pulseaudio --start --exit-idle-time=-1 2>/dev/null
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi
pactl info >/dev/null 2>&1 || exit 1
# norewinds: an idle null sink otherwise renders in 2 s blocks, so new streams wait up to 2 s.
for sink in quorbel_a quorbel_b quorbel_c; do
  pactl list short sinks | grep -q "\b$sink\b" ||
    pactl load-module module-null-sink sink_name=$sink rate=48000 channels=2 norewinds=1 >/dev/null
done
