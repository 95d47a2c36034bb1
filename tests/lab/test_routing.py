"""The routing-hijack probes against real network set-ups: a transparent proxy that
captures 6.6.6.6:53 and [2000::6666]:53, a path that drops the handshake, one that
refuses it, and none at all."""

import json
import time
import unittest

from lab import Lab, skip_unless_available

# A stand-in for a TUN/TPROXY proxy: accepts every connection redirected to it.
ACCEPT_ALL = """
import socket, threading
def serve(family, addr):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, 15353)); s.listen(64)
    while True:
        c, _ = s.accept(); c.close()
threading.Thread(target=serve, args=(socket.AF_INET6, "::"), daemon=True).start()
serve(socket.AF_INET, "0.0.0.0")
"""

ENGLISH_HELP = {
    "ByIPv4Routing": ("TUN or TPROXY is enabled for IPv4, this may impact brindo connections in unexpected ways.",
                      "Android:\nAdd brindo app to excluded packages in Per-app Proxy configuration.\n"),
    "ByIPv6Routing": ("TUN or TPROXY is enabled for IPv6, this may impact direct connections to brindo.",
                      "Android:\nAdd brindo app to excluded packages in Per-app Proxy configuration.\n"),
}


DROP = """
table inet f {
  chain forward_c {
    type filter hook forward priority 0; policy drop;
  }
}
"""

REFUSE = """
table inet f {
  chain forward_c {
    type filter hook forward priority 0;
    meta l4proto tcp reject with tcp reset
  }
}
"""


def world(lab, router_rules=None):
    """A client with default routes through a router; the router applies `router_rules`."""
    c, r = lab.netns("client"), lab.netns("router")
    lab.link(c, ["192.0.2.2/24", "2001:db8:1::2/64"], r, ["192.0.2.1/24", "2001:db8:1::1/64"])
    c.sh("ip route add default via 192.0.2.1 && ip -6 route add default via 2001:db8:1::1")
    r.sysctl("net.ipv4.ip_forward", 1)
    r.sysctl("net.ipv6.conf.all.forwarding", 1)
    # The router sends everything else into a dead end, so that its forward rules decide.
    sink = lab.netns("sink")
    lab.link(r, ["198.51.100.1/24", "2001:db8:2::1/64"], sink, ["198.51.100.2/24", "2001:db8:2::2/64"])
    r.sh("ip route add default via 198.51.100.2 && ip -6 route add default via 2001:db8:2::2")
    if router_rules:
        r.nft(router_rules)
    return c, r


@skip_unless_available
class RoutingProbes(unittest.TestCase):
    def probe(self, svc, name):
        start = time.monotonic()
        status, headers, body = svc.get("/api/" + name)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        return json.loads(body), time.monotonic() - start

    def test_transparent_proxy_is_reported_with_help(self):
        with Lab() as lab:
            c, _ = world(lab)
            c.nft("""
table inet hijack {
  chain out {
    type nat hook output priority -100;
    ip daddr 6.6.6.6 tcp dport 53 redirect to :15353
    ip6 daddr 2000::6666 tcp dport 53 redirect to :15353
  }
}""")
            c.spawn(["python3", "-c", ACCEPT_ALL])
            c.wait_tcp("127.0.0.1", 15353)
            svc = c.service()
            for name, target in (("ByIPv4Routing", "6.6.6.6:53"), ("ByIPv6Routing", "[2000::6666]:53")):
                result, _ = self.probe(svc, name)
                self.assertEqual(result["Error"], f"{target} is hijacked")
                problem, solution = ENGLISH_HELP[name]
                self.assertEqual(result["Help"], {"Caveat": "", "Problem": problem, "Solution": solution})
            # The connections were closed before the answers: nothing is left established.
            self.assertEqual(c.run(["ss", "-Htn", "state", "established", "dport", "= :15353"]).stdout.strip(), "")

    def test_dropped_handshake_passes_after_the_limit(self):
        with Lab() as lab:
            c, _ = world(lab, DROP)
            svc = c.service()
            for name in ("ByIPv4Routing", "ByIPv6Routing"):
                result, took = self.probe(svc, name)
                self.assertNotIn("Error", result)
                self.assertGreaterEqual(took, 0.9, "the attempt waits for its one-second limit")
                self.assertLess(took, 10)

    def test_refused_or_unroutable_passes_at_once(self):
        with Lab() as lab:
            c, _ = world(lab, REFUSE)
            # The first IPv6 packet on a new link waits for neighbour discovery; one
            # throwaway connection settles it so the timing below is the probe's own.
            c.run(["python3", "-c", "import socket\ntry: socket.create_connection(('2000::6666', 53), 3)\nexcept OSError: pass"])
            svc = c.service()
            for name in ("ByIPv4Routing", "ByIPv6Routing"):
                result, took = self.probe(svc, name)
                self.assertNotIn("Error", result)
                self.assertLess(took, 0.9, "a refused connection decides before the limit")
        with Lab() as lab:
            lone = lab.netns("lone")  # loopback only: no route anywhere
            svc = lone.service()
            for name in ("ByIPv4Routing", "ByIPv6Routing"):
                result, took = self.probe(svc, name)
                self.assertNotIn("Error", result)
                self.assertLess(took, 0.9)

    def test_client_going_away_ends_the_attempt(self):
        with Lab() as lab:
            c, _ = world(lab, DROP)
            svc = c.service()
            # The browser gives up after 200 ms; the probe's connection attempt must end
            # then, well before its own one-second limit.
            c.run(["curl", "-s", "--max-time", "0.2", "http://127.0.0.1:8000/api/ByIPv4Routing"])
            time.sleep(0.3)
            pending = c.run(["ss", "-Htn", "state", "syn-sent"]).stdout.strip()
            self.assertEqual(pending, "", "the attempt still runs after the client left")
            # The service goes on serving.
            status, _, body = svc.get("/list-api")
            self.assertEqual(status, 200)
            self.assertIn("ByIPv4Routing", body)


if __name__ == "__main__":
    unittest.main()
