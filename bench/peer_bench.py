"""Measurements of the headless peer, each printed next to what it is judged
against, all measured in this one run:

  - mouth-to-ear latency on loopback from the two peers' timestamps, with a
    click train as input, next to the floor of the pipeline (one 20 ms frame,
    the encoder's lookahead, the jitter buffer's target and one device block),
    at jitter 60 ms and 200 ms;
  - a peer's CPU time per second of session next to the codec's alone for
    the same audio;
  - frames concealed against media lost under impairment on the relayed path
    (30 ms delay with 10 ms jitter and 2 % loss; 20 ms jitter and 5 % loss).

Usage: peer_bench.py BUILD_DIR
"""

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from e2e_common import Processes, run_pair, signal_file, start_server, tool, work_dir  # noqa: E402
from impaired import concealment, frames_concealed_at_end, run_impaired  # noqa: E402

BLOCK_MS = 256 / 48          # the file devices' block
FRAME_MS = 20


class Args:
    def __init__(self, build):
        self.peer = os.path.join(build, "quorbel-peer")
        self.server = os.path.join(build, "quorbel-server")
        self.tools = os.path.join(build, "tests", "e2e")
        self.work = os.path.join(build, "bench", "work")
        self.bench = os.path.join(build, "bench")


def onsets(args, path):
    return tool(args, "e2e_analyze", "onsets", path, 0.2)["onsets"]


def click_latencies(args, sender, receiver):
    """For every click heard: when it was played less when it was captured, in ms."""
    sent = [sender.stats["first_captured_ns"] + i * 1e9 / 48000 for i in onsets(args, sender.input)]
    heard = [receiver.stats["output_file_first_block_ns"] + j * 1e9 / 48000 for j in onsets(args, receiver.output)]
    latencies = []
    for t in heard:
        earlier = [s for s in sent if s <= t]
        if earlier:
            latencies.append((t - earlier[-1]) / 1e6)
    return latencies


def latency(args, lookahead_ms, jitter_ms, seconds=8):
    work = work_dir(args, f"latency-{jitter_ms}")
    clicks = signal_file(args, os.path.join(work, "clicks.wav"), "clicks", seconds + 1)
    with Processes() as processes:
        _, server = start_server(args, processes, work)
        host, joiner, _ = run_pair(args, processes, work, server, server, clicks, clicks, seconds,
                                   ["--jitter-ms", str(jitter_ms)], ["--jitter-ms", str(jitter_ms)])
    floor = FRAME_MS + lookahead_ms + jitter_ms + BLOCK_MS
    print(f"jitter {jitter_ms} ms: floor {floor:.1f} ms "
          f"(frame {FRAME_MS} + lookahead {lookahead_ms:.1f} + jitter {jitter_ms} + block {BLOCK_MS:.1f})")
    for sender, receiver in ((host, joiner), (joiner, host)):
        values = click_latencies(args, sender, receiver)
        if not values:
            print(f"  {sender.name} -> {receiver.name}: no clicks heard")
            continue
        median = statistics.median(values)
        print(f"  {sender.name} -> {receiver.name}: {len(values)} clicks, latency min {min(values):.1f} / "
              f"median {median:.1f} / max {max(values):.1f} ms -> median {median - floor:+.1f} ms over the floor "
              f"(goal within 10 ms): {'met' if median - floor <= 10 else 'MISSED'}")
        print(f"    first to last click: {' '.join(format(v, '.1f') for v in values)}")


def cpu(args, codec, seconds=10):
    work = work_dir(args, "cpu")
    music = signal_file(args, os.path.join(work, "music.wav"), "music", 8, seconds + 2, 48000, 2)
    with Processes() as processes:
        _, server = start_server(args, processes, work)
        host, joiner, _ = run_pair(args, processes, work, server, server, music, music, seconds)
    codec_ms = codec["codec_ms_per_audio_second"]
    print(f"codec alone on the same audio: encode {codec['encode_us_per_frame']:.1f} + decode "
          f"{codec['decode_us_per_frame']:.1f} us per frame = {codec_ms:.2f} ms CPU per audio second")
    for peer in (host, joiner):
        per_second = peer.process.cpu_seconds() / peer.stats["session_seconds"] * 1000
        ratio = per_second / codec_ms
        print(f"  {peer.name}: {per_second:.2f} ms CPU per session second (user "
              f"{peer.process.rusage.ru_utime:.2f} s, system {peer.process.rusage.ru_stime:.2f} s, whole process) "
              f"= {ratio:.2f}x the codec (goal at most 1.5x): {'met' if ratio <= 1.5 else 'MISSED'}")


def impairment(args, name, settings, seconds=20):
    work = work_dir(args, f"impaired-{name}")
    host, joiner, stats_a, stats_b = run_impaired(args, work, seconds, settings)
    print(f"{name}: " + ", ".join(f"{k} {v}" for k, v in settings.items()))
    tail = frames_concealed_at_end(200)
    for receiver, hop, after in ((joiner, stats_a["up"], 0), (host, stats_b["up"], tail)):
        receiver.stats["frames_concealed"] -= after
        concealed, lost = concealment(receiver, hop)
        print(f"  to {receiver.name}: {hop['media_dropped']} of {hop['media_dropped'] + hop['media_forwarded']} "
              f"media datagrams lost ({lost * 100:.2f} %), {receiver.stats['frames_concealed']} frames concealed "
              f"({concealed * 100:.2f} %), {receiver.stats['late_frames_dropped']} late "
              f"-> concealed / lost = {concealed / lost if lost else float('nan'):.2f}")


def main():
    args = Args(sys.argv[1])
    os.makedirs(args.work, exist_ok=True)
    print(f"load average at the start: {os.getloadavg()[0]:.2f}")
    music = signal_file(args, os.path.join(args.work, "codec-music.wav"), "music", 8, 12, 48000, 2)
    codec = json.loads(subprocess.run([os.path.join(args.bench, "peer_codec_cost"), music], check=True,
                                      capture_output=True, text=True).stdout)
    lookahead_ms = codec["lookahead_samples"] / 48
    print("== mouth-to-ear latency on loopback")
    latency(args, lookahead_ms, 60)
    latency(args, lookahead_ms, 200)
    print("== CPU time")
    cpu(args, codec)
    print("== concealment under impairment (relayed, each direction through one impairing hop)")
    impairment(args, "2 % loss", {"up-delay-ms": 30, "up-jitter-ms": 10, "up-loss": 0.02})
    impairment(args, "5 % loss", {"up-delay-ms": 30, "up-jitter-ms": 20, "up-loss": 0.05})
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
