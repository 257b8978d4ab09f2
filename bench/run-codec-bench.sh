#!/usr/bin/env bash
# Runs the codec and jitter buffer benchmarks once and prints the ratios they
# are judged by, all measured in that one run:
#   - the wrappers' encode + decode against plain libopus on the same audio (goal: at most 5 % more),
#   - the real-time factor of encode + decode (audio seconds per CPU second),
#   - the jitter buffer's cost per frame against the codec's (goal: below 1 %).
# Usage: bench/run-codec-bench.sh [build-dir]   (default build/; REPETITIONS=n to change 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

json=$(mktemp)
log=$(mktemp)
trap 'rm -f "$json" "$log"' EXIT
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >"$log" 2>&1 ||
   ! cmake --build "$build" --target codec_bench -j 2 >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
"$build/bench/codec_bench" --benchmark_repetitions="${REPETITIONS:-9}" --benchmark_min_time=0.3 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json" 2>/dev/null

python3 - "$json" <<'PY'
import json, os, sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

def median(name):
    for run in runs:
        if run["run_name"] == name and run.get("aggregate_name") == "median":
            return run
    sys.exit(f"no median for {name}")

def cpu_us(run):
    return run["cpu_time"] * scale[run["time_unit"]]

codec = median("BM_CodecWrapperVsRaw")
raw, wrapped = codec["raw_us_per_frame"], codec["wrapper_us_per_frame"]
decode = cpu_us(median("BM_WrapperDecode")) / 100      # 100 frames per iteration
jitter_run = median("BM_JitterBufferSecond")
jitter = cpu_us(jitter_run) / 50                        # 50 frames per simulated second

overhead = (wrapped / raw - 1) * 100
share = jitter / wrapped * 100
share_decode = jitter / decode * 100
print(f"load average at the end: {os.getloadavg()[0]:.2f}")
print(f"encode+decode per 20 ms frame: libopus {raw:.1f} us, wrappers {wrapped:.1f} us "
      f"-> wrappers cost {overhead:+.2f} % (goal <= 5 %): {'met' if overhead <= 5 else 'MISSED'}")
print(f"real-time factor of encode+decode: wrappers {20000 / wrapped:.1f}x, libopus {20000 / raw:.1f}x")
print(f"jitter buffer insert+drain per frame: {jitter * 1000:.1f} ns "
      f"({jitter_run['played_per_s']:.0f} played, {jitter_run['concealed_per_s']:.1f} concealed, "
      f"{jitter_run['overtaken_per_s']:.0f} overtaken per simulated second)")
print(f"  = {share:.3f} % of encode+decode per frame (goal < 1 %): {'met' if share < 1 else 'MISSED'}")
print(f"  = {share_decode:.3f} % of decode alone ({decode:.1f} us per frame)")
PY
