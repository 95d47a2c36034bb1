"""The peer host's AutoNAT client against js-libp2p's AutoNAT service (v2): public when
the lab lets the dial-back through, private behind the lab's NAT, both within bounded time.

Addresses come from 11.1.0.0/16, which js-libp2p's AutoNAT service counts as public (it
never dials private ranges); the namespaces are linked only to each other.

Drivers: p2p_host_cli (found through P2P_HOST_CLI, else under ND_BUILD_DIR) and the js
peer's own Node binary.
"""

import json
import os
import unittest

import lab
from lab import Lab
from test_netroute_host import JSPEER, NODE, cli_path, wait_event

# How long the host may take to learn its reachability after the connect: one exchange,
# whose dial-back the service bounds itself (30 s in js-libp2p).
NAT_WAIT_MS = 40000


@lab.skip_unless_available
@unittest.skipUnless(os.path.exists(cli_path()), "p2p_host_cli not built (set P2P_HOST_CLI or ND_BUILD_DIR)")
@unittest.skipUnless(os.path.exists(NODE), "js peer not installed (npm ci in tests/p2p/jspeer)")
class Autonat(unittest.TestCase):
    def autonat_server(self, ns, addr):
        js = ns.spawn([NODE, os.path.join(JSPEER, "peer.mjs"), "--listen", f"/ip4/{addr}/tcp/4001",
                       "--autonat", "v2", "--no-stdin"])
        js_id = wait_event(js, lambda e: e.get("event") == "listening")["peerId"]
        ns.wait_tcp(addr, 4001)
        return js_id

    def reachability(self, client, js_id, server_addr):
        out = client.run([cli_path(), js_id, f"/ip4/{server_addr}/tcp/4001", "--nat-wait", str(NAT_WAIT_MS),
                          "--hold", "0"], check=True, timeout=120)
        res = json.loads(out.stdout.splitlines()[0])
        self.assertIsNone(res["error"], res)
        return res

    def test_public_when_the_dial_back_gets_through(self):
        with Lab() as l:
            c = l.netns("client")
            s = l.netns("server")
            l.link(c, ["11.1.0.2/24"], s, ["11.1.0.1/24"])
            js_id = self.autonat_server(s, "11.1.0.1")
            res = self.reachability(c, js_id, "11.1.0.1")
            self.assertEqual(res["reachability"], "public", res)

    def test_private_behind_the_nat(self):
        with Lab() as l:
            c = l.netns("client")
            n = l.netns("nat")
            s = l.netns("server")
            l.link(c, ["10.9.0.2/24"], n, ["10.9.0.1/24"])
            _, ext = l.link(s, ["11.1.0.1/24"], n, ["11.1.0.254/24"])
            c.sh("ip route add default via 10.9.0.1")
            n.sysctl("net.ipv4.ip_forward", 1)
            # A NAT that maps each outgoing connection to a port of its own choosing and
            # lets nothing in that it did not map.
            n.nft("table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                  "  oifname \"%s\" masquerade random\n }\n}\n" % ext)
            js_id = self.autonat_server(s, "11.1.0.1")
            res = self.reachability(c, js_id, "11.1.0.1")
            self.assertEqual(res["reachability"], "private", res)


if __name__ == "__main__":
    unittest.main()
