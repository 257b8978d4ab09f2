#!/usr/bin/env bash
# Installs what is missing, builds, and runs the test suite: the whole suite in the
# normal build (build/) and with AddressSanitizer and UBSan (build-asan/), then the
# threaded real-time tests with ThreadSanitizer (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

# Services the tests use: a PulseAudio daemon with null sinks (skipped tests say so without it).
bash scripts/start-sound-server.sh || echo "note: no sound server; PortAudio tests will be skipped"

status=0
# run_suite DIR "CMAKE OPTIONS" [TEST TARGETS...]: with targets, builds and runs only those.
run_suite() {
  local dir=$1 options=$2; shift 2
  local build_args=() ctest_args=()
  if [ $# -gt 0 ]; then
    build_args=(--target "$@")
    ctest_args=(-L "^($(IFS='|'; echo "$*"))\$")
  fi
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $options >/dev/null
  cmake --build "$dir" -j "$jobs" "${build_args[@]}"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}") || status=1
}

threaded_tests=(tee_test recorder_test network_test session_test app_connection_test app_session_screen_test)
run_suite build ""
run_suite build-asan "-DQUORBEL_SANITIZE=ON -DQUORBEL_BENCH=OFF"
run_suite build-tsan "-DQUORBEL_TSAN=ON -DQUORBEL_BENCH=OFF" "${threaded_tests[@]}"
exit $status
