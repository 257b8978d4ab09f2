#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice:
# the normal build (build/) and a build with AddressSanitizer and UBSan (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

# Services the tests use: a PulseAudio daemon with null sinks (skipped tests say so without it).
bash scripts/start-sound-server.sh || echo "note: no sound server; PortAudio tests will be skipped"

status=0
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
}

run_suite build
run_suite build-asan -DQUORBEL_SANITIZE=ON -DQUORBEL_BENCH=OFF
exit $status
