"""The relay and origin probes against peers that listen on QUIC v1 only, through the
real service binary.

Topology:
    client 10.77.0.2 --- server 10.77.0.10 (nginx: the origin, serving the relay list)
    client 10.88.0.2 --- dns 10.88.0.53 (unbound: the origin's dnsaddr records)
    client 10.89.0.2 --- peers 10.89.0.10 and .11 (js-libp2p peers on /udp/4001/quic-v1 only)
"""

import unittest

import world
from world import JsPeer, dnsaddr_txt, probe

GOOD, DNS, RELAY, ORIGIN_PEER = "10.77.0.10", "10.88.0.53", "10.89.0.10", "10.89.0.11"


@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
class QuicOnlyPeers(world.ServiceWorldCase):
    @classmethod
    def setUpClass(cls):
        def serve(c, s, d, p):
            cls.relay = JsPeer(p, RELAY, seed=0x51, quic_only=True)
            cls.origin_peer = JsPeer(p, ORIGIN_PEER, seed=0x52, quic_only=True)
            cls.nginx = world.nginx(s, cls.dir, [(GOOD, world.SERVE_RELAYS)])
            world.start_peers([cls.relay, cls.origin_peer])

        cls.build_peers_world("ndlab-quic-", GOOD, DNS, [RELAY, ORIGIN_PEER], serve)

    def test_relay_that_listens_on_quic_only(self):
        seen = len(self.relay.inbound())
        world.write_relays(self.dir, [(self.relay.id, [self.relay.maddr])])
        result = probe(self.svc, "ByQrlRelays")
        self.assertNotIn("Error", result, result)
        inbound = self.relay.inbound()[seen:]
        self.assertTrue(inbound and all("/quic-v1/" in a for a in inbound), self.relay.process.log())

    def test_origin_that_listens_on_quic_only(self):
        seen = len(self.origin_peer.inbound())
        dns = world.unbound(self.d, self.dir, DNS, dnsaddr_txt(self.origin_peer.full))
        self.addCleanup(dns.stop)
        result = probe(self.svc, "ByOrigin")
        self.assertNotIn("Error", result, result)
        self.assertGreater(len(self.origin_peer.inbound()), seen, self.origin_peer.process.log())


if __name__ == "__main__":
    unittest.main()
