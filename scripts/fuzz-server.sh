#!/usr/bin/env bash
# Builds the server's libFuzzer targets with clang (build-fuzz/) and runs each
# for a bounded time: received frames (TCP) and received datagrams (UDP).
# Usage: scripts/fuzz-server.sh [seconds per target, default 60]
# Corpora stay in build-fuzz/corpus/<target>, so later runs go on from there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORBEL_FUZZ=ON -DQUORBEL_BENCH=OFF >/dev/null
cmake --build "$build" --target server_frame_fuzz server_datagram_fuzz -j 2 >/dev/null

# Starting points that reach every room state: the fuzzers mutate from there.
seed() {
  local dir=$build/corpus/$1
  mkdir -p "$dir"
  [ -n "$(ls -A "$dir")" ] && return
  python3 - "$dir" "$1" <<'PY'
import sys
out, target = sys.argv[1], sys.argv[2]
def framed(conn, json):
    body = json.encode()
    return bytes([5, conn, len(body)]) + body
def probe(alt, source, role, code_index=0):
    return bytes([0x82 if alt else 4, source, role, code_index])
if target == "frame":
    seeds = {
        "relayed": bytes([0, 0]) + framed(0, '"CreateRoom"') + bytes([0, 2])
        + framed(1, '{"JoinRoom":{"code":"aaaaaa"}}')
        + probe(False, 0, 0) + probe(True, 0, 0) + probe(False, 2, 1) + probe(True, 2, 1)
        + framed(0, '{"HolePunchResult":{"success":false}}')
        + framed(1, '{"HolePunchResult":{"success":true}}')
        + probe(False, 3, 0) + probe(False, 5, 1) + bytes([3, 63, 3, 63]),
        "symmetric": bytes([0, 1]) + framed(0, '{"CreateRoom":null}') + bytes([0, 1])
        + framed(1, '{"JoinRoom":{"code":"aaaaaa","x":[1]}}')
        + probe(False, 1, 0) + probe(True, 1, 0) + probe(False, 1, 1) + probe(True, 4, 1)
        + bytes([2, 0]),
        "garbage": bytes([0, 0, 1, 0, 6]) + b'\x00\x01\x00\x01{"' + bytes([5, 0, 3]) + b'{"J',
    }
else:
    seeds = {
        "relay": bytes([0, 3, 3, 0x10, 1, 2, 0, 8, 3, 0x10, 3, 4, 0x0F, 63, 0, 3, 1, 0x10]),
        "probes": bytes([0x80, 7, 8, 1, 0]) + b"aaaaab" + bytes([0, 1, 8, 1, 0]) + b"aaaaab"
        + bytes([0x1E, 0, 0x0E, 1]),
    }
for name, data in seeds.items():
    open(f"{out}/{name}", "wb").write(data)
PY
}

status=0
for target in frame datagram; do
  seed "$target"
  echo "== server_${target}_fuzz for ${seconds} s"
  "$build/fuzz/server_${target}_fuzz" -max_total_time="$seconds" -dict=server/fuzz/signaling.dict \
    -print_final_stats=1 "$build/corpus/$target" 2>&1 | grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|.*ERROR)" || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
exit $status
