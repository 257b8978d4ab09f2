#!/usr/bin/env bash
# Builds quorbel-server and its load tool and runs the relay measurements once:
# memory per waiting room; 1000 relayed rooms at 50 datagrams/s each way
# (forwarded, loss, CPU per datagram) through the server and through a naive
# recvfrom/sendto forwarder; and the capacity of both on full queues.
# Usage: bench/run-server-bench.sh [build-dir] [server_load options...]
#   (default build/; e.g. --rooms 2000 --seconds 10 --rounds 5)
# Run as root to give both forwarders the same raised priority, so other work
# on the machine does not decide the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quorbel-server server_load -j 2 >/dev/null
"$build/bench/server_load" "$@"
