"""The peer host's QUIC dials across namespaces: the connection leaves from the listening
UDP port with the source address of the route lookup (also through a NAT, which keeps the
port when it can), identify tells the QUIC addresses, and a peer that drops every packet
ends on the per-address limit. The far side is the js-libp2p peer (@chainsafe/libp2p-quic).

Drivers: p2p_host_cli and the js peer's own Node binary, as in test_netroute_host.py.
"""

import json
import os
import unittest

import lab
from lab import Lab
from test_netroute_host import JSPEER, NODE, cli_path, events, wait_event

MASQUERADE = """
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    ip saddr 10.1.0.0/24 masquerade
  }
}
"""


def quic_port(listen):
    return next(int(a.split("/")[4]) for a in listen if a.startswith("/ip4/") and a.endswith("/quic-v1"))


def js_quic_peer(ns, addr):
    js = ns.spawn([NODE, os.path.join(JSPEER, "peer.mjs"), "--transports", "quic", "--listen",
                   f"/ip4/{addr}/udp/4001/quic-v1", "--no-stdin"])
    return js, wait_event(js, lambda e: e.get("event") == "listening", timeout=60)["peerId"]


@lab.skip_unless_available
@unittest.skipUnless(os.path.exists(cli_path()), "p2p_host_cli not built (set P2P_HOST_CLI or ND_BUILD_DIR)")
@unittest.skipUnless(os.path.exists(NODE), "js peer not installed (npm ci in tests/p2p/jspeer)")
class QuicAcrossNamespaces(unittest.TestCase):
    def test_source_address_port_reuse_and_told_addresses(self):
        with Lab() as l:
            c, s, x = l.netns("client"), l.netns("server"), l.netns("other")
            l.link(c, ["10.1.0.2/24"], s, ["10.1.0.1/24"])
            l.link(c, ["10.2.0.2/24"], x, ["10.2.0.1/24"])
            c.sh("ip route add default via 10.2.0.1")  # the default route is not the way to s
            js, js_id = js_quic_peer(s, "10.1.0.1")
            out = c.run([cli_path(), js_id, "/ip4/10.1.0.1/udp/4001/quic-v1", "--hold", "2000"], check=True,
                        timeout=60)
            res = json.loads(out.stdout.splitlines()[0])
            self.assertIsNone(res["error"], res)
            port = quic_port(res["listen"])
            conn = wait_event(js, lambda e: e.get("event") == "connection" and e["peer"] == res["id"])
            self.assertEqual(conn["remoteAddr"], f"/ip4/10.1.0.2/udp/{port}/quic-v1/p2p/{res['id']}")
            ident = wait_event(js, lambda e: e.get("event") == "identify" and e["peer"] == res["id"])
            self.assertEqual(ident["observedAddr"], "/ip4/10.1.0.1/udp/4001/quic-v1")
            addrs = set(ident["listenAddrs"])
            # Told: the preferred address (the default route's, 10.2.0.2), not every
            # interface's, as for TCP.
            self.assertIn(f"/ip4/10.2.0.2/udp/{port}/quic-v1", addrs)
            self.assertNotIn(f"/ip4/10.1.0.2/udp/{port}/quic-v1", addrs)
            self.assertFalse([a for a in addrs if "/127.0.0.1/" in a or "/::1/" in a], addrs)
            self.assertIsNotNone(ident["signedPeerRecord"])

    def test_through_a_nat_the_listening_port_is_seen(self):
        with Lab() as l:
            c, r, s = l.netns("client"), l.netns("router"), l.netns("server")
            l.link(c, ["10.1.0.2/24"], r, ["10.1.0.1/24"])
            l.link(r, ["203.0.113.1/24"], s, ["203.0.113.80/24"])
            c.sh("ip route add default via 10.1.0.1")
            r.sysctl("net.ipv4.ip_forward", 1)
            r.nft(MASQUERADE)
            js, js_id = js_quic_peer(s, "203.0.113.80")
            out = c.run([cli_path(), js_id, "/ip4/203.0.113.80/udp/4001/quic-v1", "--hold", "2000"], check=True,
                        timeout=60)
            res = json.loads(out.stdout.splitlines()[0])
            self.assertIsNone(res["error"], res)
            port = quic_port(res["listen"])
            conn = wait_event(js, lambda e: e.get("event") == "connection" and e["peer"] == res["id"])
            # The NAT keeps a free source port, so the remote side sees our listening port.
            self.assertEqual(conn["remoteAddr"], f"/ip4/203.0.113.1/udp/{port}/quic-v1/p2p/{res['id']}")

    def test_peer_that_drops_every_packet(self):
        with Lab() as l:
            c, s = l.netns("client"), l.netns("server")
            l.link(c, ["10.1.0.2/24"], s, ["10.1.0.1/24"])
            js, js_id = js_quic_peer(s, "10.1.0.1")
            s.nft("table inet blackhole {\n chain in {\n  type filter hook input priority 0;\n"
                  "  udp dport 4001 drop\n }\n}\n")
            out = c.run([cli_path(), js_id, "/ip4/10.1.0.1/udp/4001/quic-v1", "--hold", "0"], check=True, timeout=60)
            res = json.loads(out.stdout.splitlines()[0])
            # A private address: its 5 second attempt limit ends the dial.
            self.assertEqual(res["error"], f"failed to dial: failed to dial {js_id}: all dials failed\n"
                                           f"  * [/ip4/10.1.0.1/udp/4001/quic-v1] quic handshake with "
                                           f"10.1.0.1:4001: context deadline exceeded")
            self.assertGreater(res["elapsed_ms"], 4500)
            self.assertLess(res["elapsed_ms"], 8000)


if __name__ == "__main__":
    unittest.main()
