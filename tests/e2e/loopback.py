"""Server and two headless peers on 127.0.0.1.

direct          music both ways over a hole-punched path, heard by cross-correlation
relayed         the same through the server's relay (--force-relay)
sync-recording  both sides record; the host's sync tone lands in both files at one moment
errors          failures and stop signals: status, standard error, "bye"
"""

import glob
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import (Failure, Peer, Processes, check, check_clean_stats, check_heard, main,
                        parse_args, run_pair, signal_file, start_server, tool,
                        work_dir, Process)

SECONDS = 5


def audio_both_ways(args, relay):
    work = work_dir(args, "relayed" if relay else "direct")
    # The host's file is at 44.1 kHz, 16 bit, so the peer's converter is on the path;
    # the joiner's is mono.
    host_in = signal_file(args, os.path.join(work, "host-in.wav"), "music", 1, SECONDS + 2, 44100, 2)
    join_in = signal_file(args, os.path.join(work, "join-in.wav"), "music", 2, SECONDS + 2, 48000, 1)
    with Processes() as processes:
        _, server = start_server(args, processes, work, extra=["--force-relay"] if relay else [])
        host, joiner, paths = run_pair(args, processes, work, server, server, host_in, join_in, SECONDS)
    expected = "relayed" if relay else "direct"
    check(paths == (expected, expected), f"paths {paths}, expected {expected} on both sides")
    for peer in (host, joiner):
        check_clean_stats(peer, SECONDS)
        check(peer.stats["path"] == expected and peer.stats["rtt_us"] is not None,
              f"{peer.name}: {peer.stats}")
    for sender, receiver in ((host, joiner), (joiner, host)):
        windows = check_heard(args, sender, receiver, SECONDS, min_correlation=0.9)
        print(f"{sender.name} -> {receiver.name}: " +
              ", ".join(f"{w['correlation']:.3f} at {w['latency_ms']:.1f} ms" for w in windows))


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], check=True, capture_output=True, text=True).stdout.strip()


def sync_recording(args):
    work = work_dir(args, "sync")
    quiet = signal_file(args, os.path.join(work, "quiet.wav"), "noise", 0.01, SECONDS + 1)
    host_dir, join_dir = os.path.join(work, "rec-host"), os.path.join(work, "rec-join", "new")
    with Processes() as processes:
        _, server = start_server(args, processes, work)
        host, joiner, _ = run_pair(args, processes, work, server, server, quiet, quiet, SECONDS,
                                   ["--record-dir", host_dir, "--sync-tone-at", "2"],
                                   ["--record-dir", join_dir])
    code = host.stats["room_code"]
    name = re.compile(re.escape(code) + r"_[A-Z][a-z]{2}-\d{2}-\d{4}_\d{1,2}-\d{2}[ap]m-utc\.wav")
    moments = {}
    for peer, folder in ((host, host_dir), (joiner, join_dir)):
        files = glob.glob(os.path.join(folder, "*"))
        check(len(files) == 1 and name.fullmatch(os.path.basename(files[0])),
              f"{peer.name} recordings: {files}")
        check(peer.stats["recording_path"] == files[0], f"{peer.name}: {peer.stats}")
        recording = files[0]
        check((soxi(recording, "-t"), soxi(recording, "-r"), soxi(recording, "-c"), soxi(recording, "-b"))
              == ("wav", "48000", "2", "32"), f"{recording} is not 48 kHz stereo 32-bit WAV")
        duration = float(soxi(recording, "-D"))
        check(SECONDS - 0.5 < duration < SECONDS + 0.5, f"{recording} lasts {duration} s")
        tone = tool(args, "e2e_analyze", "tone", recording)
        check(tone["correlation"] > 0.9, f"no sync tone in {recording}: {tone}")
        moments[peer.name] = peer.stats["recording_started_ns"] + tone["lag_samples"] * 1e9 / 48000
    apart_ms = abs(moments["host"] - moments["joiner"]) / 1e6
    fired_ms = (moments["host"] - host.stats["sync_tone_ns"]) / 1e6
    print(f"sync tone: {apart_ms:.1f} ms apart in the two recordings, host's {fired_ms:.1f} ms after firing")
    check(apart_ms < 40, f"the tone lies {apart_ms:.1f} ms apart in the two recordings")
    check(-15 < fired_ms < 40, f"the host's tone starts {fired_ms:.1f} ms after it was fired")
    check(joiner.stats["sync_tone_ns"] is None, "the joiner fired a tone")


def expect_failure(args, work, name, command, error_pattern, lines=()):
    process = Process(name, [args.peer, *command], work)
    try:
        code = process.wait(20)
    finally:
        process.kill()
    error = process.stderr_text().strip()
    check(code == 1 and re.fullmatch(error_pattern, error) and process.lines == list(lines),
          f"{name}: status {code}, stderr {error!r}, stdout {process.lines}")


def errors(args):
    work = work_dir(args, "errors")
    music = signal_file(args, os.path.join(work, "music.wav"), "music", 3, 3, 48000, 2)
    files = ["--input-file", music, "--output-file", os.path.join(work, "out.wav")]
    expect_failure(args, work, "no-file", ["host", "--input-file", os.path.join(work, "missing.wav")],
                   r"Failed to open input file: .+")
    expect_failure(args, work, "bad-server", ["host", "--server", "localhost:7800", *files],
                   r"Invalid server address: .+")
    expect_failure(args, work, "bad-option", ["host", "--jitter-ms", "-5"], r"Invalid value for --jitter-ms: -5")
    with Processes() as processes:
        _, server = start_server(args, processes, work)
        expect_failure(args, work, "unknown-room", ["join", "zzzzzz", "--server", server, *files],
                       r"Server error: .+", ["room zzzzzz"])
        # Nothing listens on the port below the server's.
        port = int(server.split(":")[1]) - 1
        expect_failure(args, work, "refused", ["host", "--server", f"127.0.0.1:{port}", *files],
                       r"Failed to connect to server: .+")

        # SIGTERM while waiting for the joiner is a leave, not a failure.
        waiting = Peer(args, processes, work, "waiting", ["host"], server, music)
        waiting.room()
        waiting.process.signal(signal.SIGTERM)
        check(waiting.process.wait(10) == 0 and waiting.process.lines[-1] == "bye",
              f"waiting host: {waiting.process.lines} {waiting.process.stderr_text()}")

        # SIGINT in a session without --seconds: the orderly leave, statistics written;
        # the joiner stays until its own time is up.
        host = Peer(args, processes, work, "host", ["host"], server, music)
        code = host.room()
        joiner = Peer(args, processes, work, "joiner", ["join", code], server, music, ["--seconds", "3"])
        host.path()
        joiner.path()
        time.sleep(1)
        host.process.signal(signal.SIGINT)
        host.finish(15)
        joiner.finish(15)
        check(host.stats["frames_sent"] > 0 and host.stats["session_seconds"] < 2.5, f"host: {host.stats}")

    # --help goes to standard output with status 0.
    shown = subprocess.run([args.peer, "--help"], capture_output=True, text=True)
    check(shown.returncode == 0 and "--jitter-ms" in shown.stdout and "join CODE" in shown.stdout,
          f"--help: {shown}")


if __name__ == "__main__":
    arguments = parse_args(lambda p: p.add_argument("scenario",
                                                    choices=["direct", "relayed", "sync-recording", "errors"]))
    main({"direct": lambda: audio_both_ways(arguments, relay=False),
          "relayed": lambda: audio_both_ways(arguments, relay=True),
          "sync-recording": lambda: sync_recording(arguments),
          "errors": lambda: errors(arguments)}[arguments.scenario])
