#!/usr/bin/env bash
# Builds what the peer measurements need and runs them once (bench/peer_bench.py
# says what is measured and against what).
# Usage: bench/run-peer-bench.sh [build-dir]   (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >"$log" 2>&1 ||
   ! cmake --build "$build" -j 2 --target quorbel-peer quorbel-server e2e_signal e2e_analyze impair_proxy \
       peer_codec_cost >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
python3 bench/peer_bench.py "$build"
