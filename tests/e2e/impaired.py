"""The relayed media path through an impairing forwarder: each peer reaches
the server through its own forwarder, which delays the media it passes
upstream by 30 ms with 10 ms of jitter, drops 2 % of it and holds back 1 %
behind its successor (seeded, so a run can be repeated). Each direction of
the audio thus crosses exactly one impaired hop. The session must hold, and
the frames each side concealed must be close to the frames its forwarder
dropped, not a multiple of them."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import (Processes, check, check_heard, main, parse_args, run_pair, signal_file,
                        start_proxy, start_server, stop_proxy, work_dir)

SECONDS = 10
IMPAIRMENT = {"up-delay-ms": 30, "up-jitter-ms": 10, "up-loss": 0.02, "up-reorder": 0.01, "up-reorder-ms": 30}


def run_impaired(args, work, seconds, impairment, jitter_ms=200, seed=1):
    """Returns host, joiner and the two forwarders' statistics (A carries the host)."""
    host_in = signal_file(args, os.path.join(work, "host-in.wav"), "music", 6, seconds + 2, 48000, 2)
    join_in = signal_file(args, os.path.join(work, "join-in.wav"), "music", 7, seconds + 2, 48000, 2)
    with Processes() as processes:
        _, server = start_server(args, processes, work, extra=["--force-relay"])
        proxy_a, via_a = start_proxy(args, processes, work, server, "proxy-a", impairment, seed)
        proxy_b, via_b = start_proxy(args, processes, work, server, "proxy-b", impairment, seed + 100)
        # The joiner leaves first, so the host's end of the stream is not counted
        # against the joiner; the host's last frames of the joiner are concealed
        # until its buffer gives up, which frames_concealed_at_end accounts for.
        jitter = ["--jitter-ms", str(jitter_ms)]
        host, joiner, paths = run_pair(args, processes, work, via_a, via_b, host_in, join_in, seconds + 1,
                                       jitter, jitter, join_seconds=seconds)
        stats_a, stats_b = stop_proxy(proxy_a), stop_proxy(proxy_b)
    check(paths == ("relayed", "relayed"), f"paths {paths}")
    return host, joiner, stats_a, stats_b


def concealment(receiver, sender_hop):
    """(concealed per frame due, dropped per frame sent) for one direction."""
    s = receiver.stats
    due = s["frames_played"] + s["frames_concealed"]
    sent = sender_hop["media_forwarded"] + sender_hop["media_dropped"]
    return s["frames_concealed"] / due, sender_hop["media_dropped"] / sent


def frames_concealed_at_end(jitter_ms):
    """Slots a buffer conceals after the stream stops, before it goes back to buffering."""
    return max(jitter_ms // 20 + 2, 3)


def impaired(args):
    work = work_dir(args, "impaired")
    host, joiner, stats_a, stats_b = run_impaired(args, work, SECONDS, IMPAIRMENT)
    for receiver, hop, tail in ((joiner, stats_a["up"], 0), (host, stats_b["up"], frames_concealed_at_end(200))):
        s = receiver.stats
        dropped = hop["media_dropped"]
        concealed = s["frames_concealed"] - tail
        print(f"{receiver.name}: {dropped} dropped on the way, {s['frames_concealed']} concealed "
              f"({tail} of them after the other side left), {s['late_frames_dropped']} late, "
              f"{hop['media_reordered']} held back")
        check(s["frames_played"] >= 0.8 * 50 * SECONDS, f"{receiver.name} played too little: {s}")
        # Close to the loss, not a multiple of it: a lost frame is concealed once.
        check(0.5 * dropped - 2 <= concealed <= 1.5 * dropped + 3,
              f"{receiver.name}: {s['frames_concealed']} concealed for {dropped} dropped: {s}")
        check(s["late_frames_dropped"] <= 2, f"{receiver.name}: frames came too late for 200 ms: {s}")
        check(s["rtt_us"] is not None and s["rtt_us"] >= 30000, f"{receiver.name}: no round trip over 30 ms: {s}")
    check_heard(args, host, joiner, SECONDS, min_correlation=0.7)
    check_heard(args, joiner, host, SECONDS, min_correlation=0.7)


if __name__ == "__main__":
    arguments = parse_args()
    main(lambda: impaired(arguments))
