"""Route lookup (libs/netroute) inside throw-away namespaces, through netroute_cli.

The CLI is found through NETROUTE_CLI, else under ND_BUILD_DIR.
"""

import json
import os
import re
import unittest

import lab
from lab import Lab


def cli_path():
    p = os.environ.get("NETROUTE_CLI")
    if p:
        return p
    if lab.ND_BUILD_DIR:
        return os.path.join(lab.ND_BUILD_DIR, "libs", "netroute", "netroute_cli")
    return ""


UDP_COUNTER = """
table inet ndcount {
  chain out {
    type filter hook output priority 0;
    meta l4proto udp counter
  }
}
"""


@lab.skip_unless_available
@unittest.skipUnless(os.path.exists(cli_path()), "netroute_cli not built (set NETROUTE_CLI or ND_BUILD_DIR)")
class NetrouteLab(unittest.TestCase):
    def lookup(self, ns, *args):
        out = ns.run([cli_path()] + list(args), check=True, timeout=10).stdout
        return json.loads(out)

    def udp_packets_sent(self, ns):
        out = ns.run(["nft", "list", "table", "inet", "ndcount"], check=True).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1))

    def test_default_route_local_network_and_no_ipv6_route(self):
        with Lab() as l:
            c = l.netns("client")
            r = l.netns("router")
            ic, _ = l.link(c, ["10.1.0.2/24"], r, ["10.1.0.1/24"])
            c.sh("ip route add default via 10.1.0.1")
            c.nft(UDP_COUNTER)

            # 0.0.0.0 stands for 6.6.6.6: the default route's source, its interface and gateway.
            for dst in ("0.0.0.0", "::ffff:0.0.0.0", "6.6.6.6"):
                res = self.lookup(c, "route", dst)
                self.assertEqual(res.get("src"), "10.1.0.2", (dst, res))
                self.assertEqual(res["name"], ic)
                self.assertEqual(res["gateway"], "10.1.0.1")
                self.assertGreater(res["index"], 0)
                self.assertEqual(res["mtu"], 1500)
                self.assertRegex(res["hw"], r"^([0-9a-f]{2}:){5}[0-9a-f]{2}$")

            # A destination on the local network, no gateway involved.
            res = self.lookup(c, "route", "10.1.0.77")
            self.assertEqual((res["src"], res["name"]), ("10.1.0.2", ic))

            # The namespace has no IPv6 route at all: :: (2000::6666) cannot be connected.
            res = self.lookup(c, "route", "::")
            self.assertEqual(res, {"error": "dial udp6 [2000::6666]:443: connect: network is unreachable"})

            # Nothing was ever sent.
            self.assertEqual(self.udp_packets_sent(c), 0)

    def test_ipv6_local_network_and_no_ipv4_route(self):
        with Lab() as l:
            c = l.netns("client")
            r = l.netns("router")
            ic, _ = l.link(c, ["fd01::2/64"], r, ["fd01::1/64"])
            c.sh("ip -6 route add default via fd01::1")
            res = self.lookup(c, "route", "::")
            self.assertEqual((res.get("src"), res["name"], res["gateway"]), ("fd01::2", ic, "fd01::1"), res)
            res = self.lookup(c, "route", "fd01::99")
            self.assertEqual(res["src"], "fd01::2")
            res = self.lookup(c, "route", "0.0.0.0")
            self.assertEqual(res, {"error": "dial udp4 6.6.6.6:443: connect: network is unreachable"})

    def test_source_that_no_interface_lists(self):
        with Lab() as l:
            c = l.netns("client")
            r = l.netns("router")
            ic, _ = l.link(c, ["10.1.0.2/24"], r, ["10.1.0.1/24"])
            # 203.0.113.0/24 is local to the namespace through a local route only (no
            # interface lists it) and is the source hint of the route to 198.51.100.0/24.
            c.sh("ip route add local 203.0.113.0/24 dev lo")
            c.sh(f"ip route add 198.51.100.0/24 via 10.1.0.1 dev {ic} src 203.0.113.5")
            res = self.lookup(c, "route", "198.51.100.7")
            self.assertEqual(res, {"name": "dummy", "index": 0, "mtu": 0, "hw": "", "flags": 0,
                                   "gateway": "", "src": "203.0.113.5"})
            # The same through an explicit source.
            res = self.lookup(c, "src", "203.0.113.9", "10.1.0.1")
            self.assertEqual((res["name"], res["src"]), ("dummy", "203.0.113.9"))
            # An explicit source that is an interface's address finds that interface.
            res = self.lookup(c, "src", "10.1.0.2", "198.51.100.7")
            self.assertEqual((res["name"], res["src"]), (ic, "10.1.0.2"))


if __name__ == "__main__":
    unittest.main()
