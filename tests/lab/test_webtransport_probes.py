"""The relay and origin probes against peers that are known by their WebTransport address
only, through the real service binary. The peers are our own listening host
(p2p_host_cli --listen), since js-libp2p in Node has no WebTransport listener. The
relay list and the dnsaddr record name nothing but ".../quic-v1/webtransport/certhash/...",
so a pass means the service dialled WebTransport and accepted the certificate by its
hash alone (the lab CA is not involved).

Topology:
    client 10.77.0.2 --- server 10.77.0.10 (nginx: the origin, serving the relay list)
    client 10.88.0.2 --- dns 10.88.0.53 (unbound: the origin's dnsaddr records)
    client 10.89.0.2 --- peers 10.89.0.10 and .11 (our host, WebTransport on UDP 443)

The client's namespace lets out only what a web-only network lets out: TCP 80 and 443,
UDP 443 and DNS.
"""

import json
import os
import time
import unittest

import lab
import world
from world import dnsaddr_txt, probe

GOOD, DNS, RELAY, ORIGIN_PEER = "10.77.0.10", "10.88.0.53", "10.89.0.10", "10.89.0.11"

WEB_ONLY = """
table inet web {
  chain out {
    type filter hook output priority 0; policy drop;
    oifname "lo" accept
    ct state established,related accept
    tcp dport { 80, 443 } accept
    udp dport { 53, 443 } accept
    tcp dport 53 accept
  }
}
"""


def cli_path():
    return os.path.join(lab.ND_BUILD_DIR, "tests", "p2p", "p2p_host_cli") if lab.ND_BUILD_DIR else ""


class HostPeer:
    """Our host listening on /ip4/ADDR/udp/443/quic-v1 and its WebTransport address."""

    def __init__(self, ns, addr):
        self.process = ns.spawn([cli_path(), "--listen",
                                 f"/ip4/{addr}/udp/443/quic-v1,/ip4/{addr}/udp/443/quic-v1/webtransport",
                                 "--serve", "600000"])
        self.id = self.maddr = None

    def wait(self, timeout=30):
        # The first line is {"id":..,"listen":[..]}, printed once the host listens.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.process.log().splitlines():
                if line.startswith("{"):
                    info = json.loads(line)
                    self.id = info["id"]
                    self.maddr = next(a for a in info["listen"] if "/webtransport/certhash/" in a)
                    return self
            if not self.process.alive():
                raise RuntimeError(f"host exited: {self.process.log()}")
            time.sleep(0.1)
        raise TimeoutError(f"host did not start: {self.process.log()}")

    @property
    def full(self):
        return f"{self.maddr}/p2p/{self.id}"


@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
@unittest.skipUnless(os.path.exists(cli_path()), "p2p_host_cli not built (set ND_BUILD_DIR)")
class WebTransportOnlyPeers(world.ServiceWorldCase):
    @classmethod
    def setUpClass(cls):
        def serve(c, s, d, p):
            c.nft(WEB_ONLY)
            cls.relay = HostPeer(p, RELAY).wait()
            cls.origin_peer = HostPeer(p, ORIGIN_PEER).wait()
            cls.nginx = world.nginx(s, cls.dir, [(GOOD, world.SERVE_RELAYS)])

        cls.build_peers_world("ndlab-wt-", GOOD, DNS, [RELAY, ORIGIN_PEER], serve)

    def test_relay_known_by_its_webtransport_address_only(self):
        world.write_relays(self.dir, [(self.relay.id, [self.relay.maddr])])
        result = probe(self.svc, "ByQrlRelays")
        self.assertNotIn("Error", result, f"{result}\n-- service:\n{self.svc.log()[-3000:]}")

    def test_origin_known_by_its_webtransport_address_only(self):
        dns = world.unbound(self.d, self.dir, DNS, dnsaddr_txt(self.origin_peer.full))
        self.addCleanup(dns.stop)
        result = probe(self.svc, "ByOrigin")
        self.assertNotIn("Error", result, f"{result}\n-- service:\n{self.svc.log()[-3000:]}")

    def test_wrong_certhash_is_refused(self):
        # The relay's address with another peer's certificate hashes: the hash check must
        # refuse the real certificate, and the probe says so.
        other = self.origin_peer.maddr[self.origin_peer.maddr.index("/certhash/"):]
        wrong = self.relay.maddr[:self.relay.maddr.index("/certhash/")] + other
        world.write_relays(self.dir, [(self.relay.id, [wrong])])
        result = probe(self.svc, "ByQrlRelays")
        self.assertIn("Error", result, result)
        self.assertIn("certhash", result["Error"], result)


if __name__ == "__main__":
    unittest.main()
