"""The origin probe ByOrigin end to end, through the real service binary.

Topology:
    client 10.88.0.2 --- dns 10.88.0.53 (unbound, plain DNS: the client's name server)
    client 10.89.0.2 --- peer 10.89.0.10:4001 (js-libp2p peer), .11 (nothing listens),
                              203.0.113.20 (SYNs dropped)
Each test restarts unbound with the "_dnsaddr.origin.quorrel.example" TXT records it
needs. The client has no default route, so the resolver fallback's built-in endpoints
fail at once ("network is unreachable") instead of after a timeout.
"""

import re
import shutil
import subprocess
import time
import unittest

import world
from world import JsPeer, PEER_ED, dnsaddr_txt, probe

DNS = "10.88.0.53"
PEER_ADDR, NOBODY, DROPPED = "10.89.0.10", "10.89.0.11", "203.0.113.20"
EMPTY_HELP = {"Caveat": "", "Problem": "", "Solution": ""}


@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
class OriginProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = world.workdir("ndlab-origin-")
        cls.lab = world.lab.Lab()
        l = cls.lab
        try:
            c, d, p = l.netns("client"), l.netns("dns"), l.netns("peer")
            l.link(c, ["10.88.0.2/24"], d, [f"{DNS}/24"])
            l.link(c, ["10.89.0.2/24"], p, [f"{PEER_ADDR}/24", f"{NOBODY}/24", f"{DROPPED}/24"])
            c.sh(f"ip route add {DROPPED}/32 via {PEER_ADDR}")
            p.nft(f"table ip lab {{\n chain in {{\n type filter hook input priority 0;\n"
                  f" ip daddr {DROPPED} tcp dport 4001 drop\n }}\n}}\n")
            c.resolv([DNS], options="timeout:1 attempts:1")
            cls.peer = JsPeer(p, PEER_ADDR, seed=0x41).wait()
            cls.tls_peer = JsPeer(p, PEER_ADDR, port=4002, seed=0x42, args=("--security", "tls")).wait()
            cls.c, cls.d, cls.p = c, d, p
            cls.dns = None
            cls.svc = c.service(env=world.service_env(None))
        except BaseException:
            l.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def zone(self, records):
        """Restarts the DNS server with `records` (zone-file lines)."""
        if self.dns:
            self.dns.stop()
        type(self).dns = world.unbound(self.d, self.dir, DNS, records)

    def origin(self):
        result = probe(self.svc, "ByOrigin")
        # The probe's peer host is closed before the answer: only the service listens.
        self.assertEqual(world.listeners(self.c), ["127.0.0.1:8000"])
        if "Error" in result:
            self.assertEqual(result["Help"], world.help_of("ByOrigin"))
        else:
            self.assertEqual(result["Help"], EMPTY_HELP)
        return result.get("Error")

    def test_published_peer_is_reached(self):
        seen = len(self.peer.inbound())
        self.zone(dnsaddr_txt(self.peer.full) + [f'_dnsaddr.{world.ORIGIN}. TXT "v=spf1 -all"'])
        self.assertIsNone(self.origin())
        self.assertGreater(len(self.peer.inbound()), seen, self.peer.process.log())
        # Two addresses of the peer, one of them refused: the other one is dialled.
        self.zone(dnsaddr_txt(f"/ip4/{NOBODY}/tcp/4001/p2p/{self.peer.id}", self.peer.full))
        self.assertIsNone(self.origin())

    def test_peer_address_by_name(self):
        # The published address holds a dns4 component: the peer host resolves it with the
        # host's ordinary resolver (here its hosts file).
        self.c.hosts({"peer.quorrel.example": PEER_ADDR})
        self.addCleanup(self.c.hosts, {})
        seen = len(self.peer.inbound())
        self.zone(dnsaddr_txt(f"/dns4/peer.quorrel.example/tcp/4001/p2p/{self.peer.id}"))
        self.assertIsNone(self.origin())
        self.assertGreater(len(self.peer.inbound()), seen, self.peer.process.log())

    def test_two_published_peers_one_is_tried(self):
        # The reachable js peer and another peer at a refused address: each run tries one
        # of them and its outcome is that peer's alone.
        self.zone(dnsaddr_txt(self.peer.full, f"/ip4/{NOBODY}/tcp/4001/p2p/{PEER_ED}"))
        other = "^" + re.escape(f"failed to dial: failed to dial {PEER_ED}: all dials failed\n"
                                f"  * [/ip4/{NOBODY}/tcp/4001] ") + r"dial tcp4 .*: connect: connection refused$"
        for _ in range(4):
            error = self.origin()
            if error is not None:
                self.assertRegex(error, other)

    def test_peer_speaking_tls_only(self):
        # The published peer secures connections with "/tls/1.0.0" only: the host falls back
        # to it from "/noise".
        def inbound():
            return [e for e in self.tls_peer.events()
                    if e.get("event") == "connection" and e["direction"] == "inbound"]
        seen = len(inbound())
        self.zone(dnsaddr_txt(self.tls_peer.full))
        self.assertIsNone(self.origin())
        conns = inbound()
        self.assertGreater(len(conns), seen, self.tls_peer.process.log())
        self.assertEqual(conns[-1]["encryption"], "/tls/1.0.0")

    def test_no_dnsaddr_records(self):
        # TXT records exist, but none of them is a "dnsaddr=" record.
        self.zone([f'_dnsaddr.{world.ORIGIN}. TXT "v=spf1 -all"', f'{world.ORIGIN}. TXT "dnsaddr=ignored"'])
        self.assertEqual(self.origin(), f"empty address info for {world.ORIGIN}")

    def test_resolution_errors(self):
        # A published address without its peer.
        self.zone([f'_dnsaddr.{world.ORIGIN}. TXT "dnsaddr=/ip4/{PEER_ADDR}/tcp/4001"'])
        self.assertEqual(self.origin(), "invalid p2p multiaddr")
        # No TXT record at all: the system resolver has nothing, and neither DNS over TLS
        # nor DNS over HTTPS can be reached (no route to their built-in endpoints).
        self.zone([f"{world.ORIGIN}. A {PEER_ADDR}"])
        error = self.origin()
        self.assertTrue(error.startswith(f"lookup _dnsaddr.{world.ORIGIN} on "), error)
        self.assertTrue(error.endswith("dial dot & doh failed"), error)

    def test_unreachable_peer(self):
        self.zone(dnsaddr_txt(f"/ip4/{NOBODY}/tcp/4001/p2p/{self.peer.id}"))
        error = self.origin()
        self.assertRegex(error, "^" + re.escape(f"failed to dial: failed to dial {self.peer.id}: all dials failed\n"
                                                f"  * [/ip4/{NOBODY}/tcp/4001] ") +
                         rf"dial tcp4 10\.89\.0\.2:\d+->{re.escape(NOBODY)}:4001: connect: connection refused$")
        # Every failed address has its line, in the report's shape.
        self.zone(dnsaddr_txt(f"/ip4/{NOBODY}/tcp/4001/p2p/{self.peer.id}",
                              f"/ip4/{PEER_ADDR}/tcp/4009/p2p/{self.peer.id}"))
        error = self.origin()
        head, *lines = error.split("\n")
        self.assertEqual(head, f"failed to dial: failed to dial {self.peer.id}: all dials failed")
        self.assertEqual(sorted(re.sub(r"\] .*", "]", line) for line in lines),
                         sorted([f"  * [/ip4/{NOBODY}/tcp/4001]", f"  * [/ip4/{PEER_ADDR}/tcp/4009]"]), error)
        self.assertTrue(all(line.endswith(": connect: connection refused") for line in lines), error)
        # The peer answers, but it is not the published one.
        self.zone(dnsaddr_txt(f"{self.peer.maddr}/p2p/{PEER_ED}"))
        error = self.origin()
        self.assertTrue(error.startswith(f"failed to dial: failed to dial {PEER_ED}: all dials failed\n"
                                         f"  * [{self.peer.maddr}] failed to negotiate security protocol: "), error)

    def test_browser_going_away_ends_the_attempt(self):
        self.zone(dnsaddr_txt(f"/ip4/{DROPPED}/tcp/4001/p2p/{self.peer.id}"))
        curl = subprocess.Popen(["ip", "netns", "exec", self.c.name, "curl", "-s", "--max-time", "2",
                                 "http://127.0.0.1:8000/api/ByOrigin"], stdout=subprocess.DEVNULL)
        dialling = ""
        deadline = time.monotonic() + 1.8
        while not dialling and time.monotonic() < deadline:
            dialling = self.c.run(["ss", "-Htn", "state", "syn-sent", "dst", DROPPED]).stdout.strip()
            time.sleep(0.05)
        self.assertNotEqual(dialling, "", "no dial seen while the request ran")
        self.assertEqual(curl.wait(timeout=30), 28, "curl gave up (timeout) with the probe still running")
        # The dial's own limit is 15 s; the attempt ends with the request instead.
        left, pending = time.monotonic(), None
        while time.monotonic() - left < 5:
            pending = self.c.run(["ss", "-Htn", "state", "syn-sent", "dst", DROPPED]).stdout.strip()
            if not pending:
                break
            time.sleep(0.1)
        self.assertEqual(pending, "", "the attempt still runs after the browser left")
        self.zone(dnsaddr_txt(self.peer.full))
        self.assertIsNone(self.origin())
        self.assertTrue(self.svc.process.alive())


if __name__ == "__main__":
    unittest.main()
