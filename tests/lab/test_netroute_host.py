"""The peer host's TCP dials across namespaces: the source address comes from the route
lookup, the connection leaves from the listening port, and identify tells the peer the
host's preferred address from the route lookup (no loopback). The far side is the
js-libp2p peer of tests/p2p/jspeer.

Drivers: p2p_host_cli (found through P2P_HOST_CLI, else under ND_BUILD_DIR) and the js
peer's own Node binary.
"""

import json
import os
import time
import unittest

import lab
from lab import Lab

ROOT = os.environ.get("ND_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JSPEER = os.path.join(ROOT, "tests", "p2p", "jspeer")
NODE = os.path.join(JSPEER, "node_modules", ".bin", "node")


def cli_path():
    p = os.environ.get("P2P_HOST_CLI")
    if p:
        return p
    if lab.ND_BUILD_DIR:
        return os.path.join(lab.ND_BUILD_DIR, "tests", "p2p", "p2p_host_cli")
    return ""


def events(process):
    out = []
    for line in process.log().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def wait_event(process, pred, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for e in events(process):
            if pred(e):
                return e
        time.sleep(0.1)
    raise AssertionError("no such event; log: " + process.log())


@lab.skip_unless_available
@unittest.skipUnless(os.path.exists(cli_path()), "p2p_host_cli not built (set P2P_HOST_CLI or ND_BUILD_DIR)")
@unittest.skipUnless(os.path.exists(NODE), "js peer not installed (npm ci in tests/p2p/jspeer)")
class HostAcrossNamespaces(unittest.TestCase):
    def test_source_address_port_reuse_and_told_addresses(self):
        with Lab() as l:
            c = l.netns("client")
            s = l.netns("server")
            x = l.netns("other")
            l.link(c, ["10.1.0.2/24"], s, ["10.1.0.1/24"])
            l.link(c, ["10.2.0.2/24"], x, ["10.2.0.1/24"])
            c.sh("ip route add default via 10.2.0.1")  # the default route is not the way to s
            js = s.spawn([NODE, os.path.join(JSPEER, "peer.mjs"), "--listen", "/ip4/10.1.0.1/tcp/4001", "--no-stdin"])
            js_id = wait_event(js, lambda e: e.get("event") == "listening")["peerId"]
            s.wait_tcp("10.1.0.1", 4001)

            out = c.run([cli_path(), js_id, "/ip4/10.1.0.1/tcp/4001", "--hold", "2000"], check=True, timeout=60)
            res = json.loads(out.stdout.splitlines()[0])
            self.assertIsNone(res["error"], res)
            port4 = next(int(a.rsplit("/", 1)[1]) for a in res["listen"] if a.startswith("/ip4/"))

            conn = wait_event(js, lambda e: e.get("event") == "connection" and e["peer"] == res["id"])
            # From the route lookup's source address towards 10.1.0.1, and from our listening port.
            self.assertEqual(conn["remoteAddr"], f"/ip4/10.1.0.2/tcp/{port4}/p2p/{res['id']}")
            ident = wait_event(js, lambda e: e.get("event") == "identify" and e["peer"] == res["id"])
            self.assertEqual(ident["observedAddr"], "/ip4/10.1.0.1/tcp/4001")
            addrs = set(ident["listenAddrs"])
            # The unspecified listen address stands for the preferred local address of
            # the route lookup towards 0.0.0.0 (the default route's), not every interface's.
            self.assertIn(f"/ip4/10.2.0.2/tcp/{port4}", addrs)
            self.assertNotIn(f"/ip4/10.1.0.2/tcp/{port4}", addrs)
            self.assertFalse([a for a in addrs if "/127.0.0.1/" in a or "/::1/" in a], addrs)
            self.assertEqual(ident["protocolVersion"], "")
            self.assertIsNotNone(ident["signedPeerRecord"])

    def test_slow_name_lookup_ends_with_the_context(self):
        # The namespace's resolver points at an address where nothing answers: getaddrinfo
        # waits seconds, the connect's context ends first and the connect returns then.
        with Lab() as l:
            c = l.netns("client")
            s = l.netns("server")
            l.link(c, ["10.1.0.2/24"], s, ["10.1.0.1/24"])
            c.resolv(["10.1.0.1"], options="timeout:5 attempts:2")
            s.nft("table inet silent {\n chain in {\n  type filter hook input priority 0;\n"
                  "  udp dport 53 drop\n  tcp dport 53 drop\n }\n}\n")
            some_peer = "12D3KooWJcHxAkVpxB9NoQkAoM1VFQucY1bbUo7p3edodvaAKL6H"
            out = c.run([cli_path(), some_peer, "/dns4/relay.quorrel.example/tcp/4001", "--timeout", "700",
                         "--hold", "0"], check=True, timeout=60)
            res = json.loads(out.stdout.splitlines()[0])
            # The deadline, not the resolver's failure (which would come as a dial report
            # after its own 10 seconds), ends the connect.
            self.assertEqual(res["error"], "failed to dial: context deadline exceeded")


if __name__ == "__main__":
    unittest.main()
