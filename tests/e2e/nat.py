"""Two peers behind NATs made of network namespaces, the server on the
"public" side. Every address is from the documentation ranges and lives only
inside the namespaces this test makes and removes.

cone       both NATs masquerade with endpoint-independent mapping: the peers
           punch through and both report "path direct"
symmetric  NAT A picks a random port per destination (--random-fully): the
           server sees it, sends SymmetricNat, and both report "path relayed"

Audio must flow both ways in either case.

  public 203.0.113.0/24, a bridge in namespace "inet", where the server runs at .1
    nat-a  wan 203.0.113.2, lan 192.0.2.1/24      -- peer-a 192.0.2.2 (host)
    nat-b  wan 203.0.113.3, lan 198.51.100.1/24   -- peer-b 198.51.100.2 (joiner)
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import (Processes, SkipTest, check, check_clean_stats, check_heard, main, parse_args,
                        run_pair, signal_file, start_server, work_dir)

SECONDS = 5
PREFIX = "qbe2e-"


def ip(*words):
    subprocess.run(["ip", *words], check=True, capture_output=True, text=True)


def in_ns(ns, *command):
    subprocess.run(["ip", "netns", "exec", ns, *command], check=True, capture_output=True, text=True)


def remove_stale_namespaces():
    """Namespaces left by a run that was killed outright; their pid is gone."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for name in re.findall(rf"^({PREFIX}(\d+)-\S+)", listed, re.M):
        if not os.path.exists(f"/proc/{name[1]}"):
            subprocess.run(["ip", "netns", "del", name[0]], capture_output=True)


class Network:
    """The namespaces of one run; named after this process, so parallel runs never meet."""

    def __init__(self, symmetric):
        self.ns = {role: f"{PREFIX}{os.getpid()}-{role}" for role in ("inet", "nat-a", "nat-b", "peer-a", "peer-b")}
        self.symmetric = symmetric

    def __enter__(self):
        if os.geteuid() != 0:
            raise SkipTest("network namespaces need root")
        remove_stale_namespaces()
        try:
            for name in self.ns.values():
                ip("netns", "add", name)
                ip("-n", name, "link", "set", "lo", "up")
        except subprocess.CalledProcessError as refused:
            self.__exit__()
            raise SkipTest(f"the machine refuses network namespaces: {refused.stderr.strip()}")
        try:
            self._build()
        except subprocess.CalledProcessError as refused:
            self.__exit__()
            raise SkipTest(f"cannot build the NATs ({' '.join(refused.cmd)}): {refused.stderr.strip()}")
        return self

    def _build(self):
        inet = self.ns["inet"]
        ip("-n", inet, "link", "add", "br0", "type", "bridge")
        ip("-n", inet, "addr", "add", "203.0.113.1/24", "dev", "br0")
        ip("-n", inet, "link", "set", "br0", "up")
        for side, wan_ip, lan_net, random_ports in (("a", "203.0.113.2", "192.0.2", self.symmetric),
                                                    ("b", "203.0.113.3", "198.51.100", False)):
            nat, peer = self.ns[f"nat-{side}"], self.ns[f"peer-{side}"]
            ip("-n", nat, "link", "add", "wan", "type", "veth", "peer", "name", f"port-{side}", "netns", inet)
            ip("-n", inet, "link", "set", f"port-{side}", "master", "br0", "up")
            ip("-n", nat, "addr", "add", f"{wan_ip}/24", "dev", "wan")
            ip("-n", nat, "link", "set", "wan", "up")
            ip("-n", peer, "link", "add", "eth0", "type", "veth", "peer", "name", "lan", "netns", nat)
            ip("-n", nat, "addr", "add", f"{lan_net}.1/24", "dev", "lan")
            ip("-n", nat, "link", "set", "lan", "up")
            ip("-n", peer, "addr", "add", f"{lan_net}.2/24", "dev", "eth0")
            ip("-n", peer, "link", "set", "eth0", "up")
            ip("-n", peer, "route", "add", "default", "via", f"{lan_net}.1")
            in_ns(nat, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            in_ns(nat, "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE",
                  *(["--random-fully"] if random_ports else []))
            # As a home router's firewall: nothing from outside reaches the router itself.
            # Without it, a punch that arrives before this side's own first punch is
            # answered by the router and leaves a connection-tracking entry on the
            # very port that side's punches need, and they go out on another.
            in_ns(nat, "iptables", "-A", "INPUT", "-i", "wan", "-j", "DROP")

    def __exit__(self, *exc):
        for name in self.ns.values():
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def through_nats(args, symmetric):
    work = work_dir(args, "nat-symmetric" if symmetric else "nat-cone")
    host_in = signal_file(args, os.path.join(work, "host-in.wav"), "music", 4, SECONDS + 2, 48000, 2)
    join_in = signal_file(args, os.path.join(work, "join-in.wav"), "music", 5, SECONDS + 2, 48000, 2)
    with Network(symmetric) as network, Processes() as processes:
        server_process, server = start_server(args, processes, work, ip="203.0.113.1", netns=network.ns["inet"])
        host, joiner, paths = run_pair(args, processes, work, server, server, host_in, join_in, SECONDS,
                                       host_netns=network.ns["peer-a"], join_netns=network.ns["peer-b"])
        log = server_process.stderr_text()
    expected = "relayed" if symmetric else "direct"
    check(paths == (expected, expected), f"paths {paths}, expected {expected}; server log:\n{log}")
    if symmetric:
        check("relayed: address-dependent mapping" in log, f"the server did not see a symmetric NAT:\n{log}")
    else:
        # The server saw both peers at their NATs' public addresses.
        check(re.search(r"hole punching: host 203\.0\.113\.2:\d+, joiner 203\.0\.113\.3:\d+", log),
              f"no hole punching between the public addresses:\n{log}")
    for peer in (host, joiner):
        check_clean_stats(peer, SECONDS)
    for sender, receiver in ((host, joiner), (joiner, host)):
        check_heard(args, sender, receiver, SECONDS, min_correlation=0.9)


if __name__ == "__main__":
    arguments = parse_args(lambda p: p.add_argument("scenario", choices=["cone", "symmetric"]))
    main(lambda: through_nats(arguments, arguments.scenario == "symmetric"))
