"""What the end-to-end tests and the peer benchmarks share: starting the
server, the peers and the forwarder, reading their event lines, and asking
the analysis tool about the audio they wrote."""

import argparse
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def parse_args(extra=None):
    parser = argparse.ArgumentParser()
    if extra:
        extra(parser)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--work", required=True)
    return parser.parse_args()


def work_dir(args, name):
    """A fresh folder per test and process, so parallel runs never share files."""
    path = os.path.join(args.work, f"{name}-{os.getpid()}")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Process:
    """A child whose standard output is read line by line as it comes."""

    def __init__(self, name, command, log_dir, netns=None):
        self.name = name
        if netns:
            command = ["ip", "netns", "exec", netns] + command
        self.command = command
        self.stderr_path = os.path.join(log_dir, f"{name}.stderr")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._stderr,
                                     stdin=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.rusage = None

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_line(self, pattern, timeout):
        """The first new line matching the regular expression; fails on timeout or exit."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            check(left > 0, f"{self.name}: no line matching {pattern!r} within {timeout} s; "
                            f"lines so far {self.lines}; stderr: {self.stderr_text()[-2000:]}")
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            check(line is not None, f"{self.name} ended before a line matching {pattern!r}; "
                                    f"lines {self.lines}; stderr: {self.stderr_text()[-2000:]}")
            self.lines.append(line)
            match = re.fullmatch(pattern, line)
            if match:
                return match

    def wait(self, timeout):
        """Exit status, after collecting every line; fails if it runs past the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, rusage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                break
            check(time.monotonic() < deadline,
                  f"{self.name} did not end within {timeout} s; lines {self.lines}; "
                  f"stderr: {self.stderr_text()[-2000:]}")
            time.sleep(0.02)
        self.rusage = rusage
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self._reader.join(timeout=5)
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.lines.append(line)
        return self.proc.returncode

    def signal(self, number):
        if self.proc.returncode is None:
            self.proc.send_signal(number)

    def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()
            self.proc.wait()
        self._stderr.close()

    def stderr_text(self):
        if not self._stderr.closed:
            self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def cpu_seconds(self):
        return self.rusage.ru_utime + self.rusage.ru_stime


class Processes:
    """Kills whatever is still running when the test ends, however it ends."""

    def __init__(self):
        self.all = []

    def add(self, process):
        self.all.append(process)
        return process

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process in reversed(self.all):
            process.kill()


def udp_tcp_ports_free(ip, base):
    sockets = []
    try:
        for port, kind in ((base, socket.SOCK_STREAM), (base + 1, socket.SOCK_DGRAM), (base + 2, socket.SOCK_DGRAM)):
            s = socket.socket(socket.AF_INET, kind)
            sockets.append(s)
            s.bind((ip, port))
        return True
    except OSError:
        return False
    finally:
        for s in sockets:
            s.close()


def pick_base_port(ip="127.0.0.1"):
    """A port P with TCP P and UDP P+1, P+2 free, away from the ephemeral range."""
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(200):
        base = rng.randrange(20000, 32000)
        if udp_tcp_ports_free(ip, base):
            return base
    raise Failure("no free ports")


def start_server(args, processes, log_dir, ip="127.0.0.1", extra=(), netns=None, name="server"):
    """The server, once it says it listens; another port when the first is taken meanwhile."""
    for attempt in range(5):
        port = pick_base_port(ip) if netns is None else 7800
        process = processes.add(Process(f"{name}{attempt}", [args.server, "--listen", f"{ip}:{port}", *extra],
                                        log_dir, netns))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if "listening on" in process.stderr_text():
                return process, f"{ip}:{port}"
            if process.proc.poll() is not None:
                break
            time.sleep(0.02)
        process.kill()
    raise Failure(f"server did not start: {process.stderr_text()}")


def start_proxy(args, processes, log_dir, server_addr, name, impairment, seed):
    for attempt in range(5):
        port = pick_base_port()
        stats = os.path.join(log_dir, f"{name}.json")
        command = [os.path.join(args.tools, "impair_proxy"), "--listen", f"127.0.0.1:{port}",
                   "--server", server_addr, "--seed", str(seed), "--stats-json", stats]
        for key, value in impairment.items():
            command += [f"--{key}", str(value)]
        process = processes.add(Process(f"{name}{attempt}", command, log_dir))
        try:
            process.wait_line("ready", 10)
            process.stats_path = stats
            return process, f"127.0.0.1:{port}"
        except Failure:
            process.kill()
    raise Failure("forwarder did not start")


def stop_proxy(process):
    process.signal(signal.SIGTERM)
    check(process.wait(10) == 0, f"{process.name} failed: {process.stderr_text()}")
    with open(process.stats_path) as f:
        return json.load(f)


def tool(args, name, *arguments):
    out = subprocess.run([os.path.join(args.tools, name), *map(str, arguments)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def signal_file(args, path, *spec):
    subprocess.run([os.path.join(args.tools, "e2e_signal"), *map(str, spec), path], check=True)
    return path


class Peer:
    """One quorbel-peer run with file devices and a statistics file."""

    def __init__(self, args, processes, log_dir, name, mode, server_addr, input_file, extra=(),
                 netns=None):
        self.name = name
        self.output = os.path.join(log_dir, f"{name}-out.wav")
        self.stats_path = os.path.join(log_dir, f"{name}-stats.json")
        self.input = input_file
        command = [args.peer, *mode, "--server", server_addr, "--input-file", input_file,
                   "--output-file", self.output, "--stats-json", self.stats_path, *extra]
        self.process = processes.add(Process(name, command, log_dir, netns))

    def room(self, timeout=20):
        return self.process.wait_line(r"room (\S+)", timeout).group(1)

    def path(self, timeout=40):
        return self.process.wait_line(r"path (direct|relayed)", timeout).group(1)

    def finish(self, timeout):
        """Waits for "bye" and status 0; returns the statistics."""
        code = self.process.wait(timeout)
        check(code == 0, f"{self.name} exited with {code}; lines {self.process.lines}; "
                         f"stderr: {self.process.stderr_text()[-2000:]}")
        check(self.process.lines[-1:] == ["bye"], f"{self.name} did not end with bye: {self.process.lines}")
        with open(self.stats_path) as f:
            self.stats = json.load(f)
        return self.stats


def run_pair(args, processes, log_dir, host_server, join_server, host_input, join_input, seconds,
             host_extra=(), join_extra=(), host_netns=None, join_netns=None, join_seconds=None):
    """Host, then joiner with the host's code; both run `seconds` in session."""
    host = Peer(args, processes, log_dir, "host", ["host"], host_server, host_input,
                ["--seconds", str(seconds), *host_extra], host_netns)
    code = host.room()
    joiner = Peer(args, processes, log_dir, "joiner", ["join", code.upper()], join_server, join_input,
                  ["--seconds", str(join_seconds or seconds), *join_extra], join_netns)
    check(joiner.room() == code, "the joiner names another room than the host")
    paths = (host.path(), joiner.path())
    limit = max(seconds, join_seconds or 0) + 30
    host.finish(limit)
    joiner.finish(limit)
    return host, joiner, paths


def audio_match(args, reference, recording):
    return tool(args, "e2e_analyze", "match", reference, recording)


def check_heard(args, sender, receiver, seconds, min_correlation):
    """The receiver's output holds the sender's input and never its own.

    Looked at in half-second windows, leaving out the first and last half
    second (buffering, the other side leaving): three in four windows find the
    sender's audio at `min_correlation` or better, at a delay from capture to
    playback between 20 ms and 1.5 s by the two peers' clocks. The delay may
    step between windows: a playback underrun or a thread stalled on a busy
    machine moves it. Returns the good windows, each with its "latency_ms"."""
    windows = tool(args, "e2e_analyze", "windows", sender.input, receiver.output, 0.5, 0.5, 0.5)
    windows = windows[:int(2 * seconds) - 2]
    for w in windows:
        w["latency_ms"] = mouth_to_ear_ms(sender, receiver, w["lag_samples"])
    good = [w for w in windows if w["correlation"] >= min_correlation and 20 < w["latency_ms"] < 1500]
    check(len(good) >= 0.75 * len(windows), f"{receiver.name} did not hear {sender.name}: {windows}")
    own = audio_match(args, receiver.input, receiver.output)
    check(own["correlation"] < 0.3, f"{receiver.name} hears its own input: {own}")
    return good


def mouth_to_ear_ms(sender, receiver, lag_samples):
    """Sender's input sample i left at first_captured + i/48k; the receiver's
    output sample j played at output_file_first_block + j/48k; REC[n] = REF[n - lag]."""
    played = receiver.stats["output_file_first_block_ns"] + lag_samples * 1e9 / 48000
    return (played - sender.stats["first_captured_ns"]) / 1e6


def check_clean_stats(peer, seconds):
    """Counters of a session on a clean path. A loaded machine may stall a
    thread past the jitter buffer now and then, so a few frames may be
    concealed or come late; nothing is lost on a ring or a file."""
    s = peer.stats
    frames = 50 * seconds
    check(s["frames_sent"] >= 0.8 * frames, f"{peer.name} sent too few frames: {s}")
    check(s["frames_played"] >= 0.6 * frames, f"{peer.name} played too few frames: {s}")
    check(s["frames_concealed"] + s["late_frames_dropped"] <= 0.05 * frames,
          f"{peer.name} concealed or dropped many frames: {s}")
    for key in ("capture_samples_dropped", "remote_samples_dropped", "input_file_underrun_samples",
                "output_file_samples_dropped", "duplicate_frames_dropped"):
        check(s[key] == 0, f"{peer.name}: {key} is {s[key]}: {s}")
    for key in ("first_captured_ns", "first_played_ns", "output_file_first_block_ns", "session_started_ns"):
        check(isinstance(s[key], int) and s[key] > 0, f"{peer.name}: no {key}: {s}")


def main(body):
    """Runs a test body and turns its outcome into the exit status ctest reads.
    A SIGTERM (ctest's timeout) unwinds like a failure, so that every process
    is killed and every namespace removed on the way out."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        body()
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
    except SkipTest as skip:
        print(f"SKIPPED: {skip}")
        sys.exit(SKIP)
    print("passed")


class SkipTest(Exception):
    pass
