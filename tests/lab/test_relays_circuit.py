"""The relay probe ByQrlRelays when a listed relay peer is reachable only through another
relay (circuit relay v2), through the real service binary.

Topology:
    client 10.77.0.2 --- server 10.77.0.10 (nginx: the origin on 443)
    client 10.78.0.2 --- relays 10.78.0.20 (js-libp2p circuit relay service, :4001),
                                10.78.0.21 (js-libp2p peer holding a reservation at .20;
                                            the list never names its own address)
"""

import unittest

import world
from world import JsPeer, PEER_QM

GOOD = "10.77.0.10"
HOP, BEHIND = "10.78.0.20", "10.78.0.21"


@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
class RelayProbeThroughRelay(world.ServiceWorldCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = world.workdir("ndlab-circuit-")
        cls.ca = world.make_ca(cls.dir)
        cls.lab = world.lab.Lab()
        l = cls.lab
        try:
            c, s, r = l.netns("client"), l.netns("server"), l.netns("relays")
            l.link(c, ["10.77.0.2/24"], s, [f"{GOOD}/24"])
            l.link(c, ["10.78.0.2/24"], r, [f"{HOP}/24", f"{BEHIND}/24"])
            cls.hop = JsPeer(r, HOP, seed=0x41, args=["--relay-service"])
            cls.nginx = world.nginx(s, cls.dir, [(GOOD, world.SERVE_RELAYS)])
            world.start_peers([cls.hop])
            cls.circuit = f"{cls.hop.full}/p2p-circuit"
            cls.behind = JsPeer(r, BEHIND, seed=0x42, extra=[cls.circuit], args=["--transports", "tcp,relay"])
            world.start_peers([cls.behind])
            cls.c = c
        except BaseException:
            l.close()
            raise

    def setUp(self):
        self.c.hosts({world.ORIGIN: GOOD})
        self.start_service()

    def test_relay_reached_through_another_relay(self):
        seen = len(self.behind.inbound())
        world.write_relays(self.dir, [(self.behind.id, [self.circuit])])
        self.assertEqual(world.probe(self.svc, "ByQrlRelays"), {"Help": {"Caveat": "", "Problem": "", "Solution": ""}})
        new = self.behind.inbound()[seen:]
        self.assertTrue(new and all("/p2p-circuit" in a for a in new), self.behind.process.log())

    def test_relay_refusal_is_reported(self):
        # A peer without a reservation at the relay: the relay's refusal is the address's line.
        world.write_relays(self.dir, [(PEER_QM, [self.circuit])])
        result = world.probe(self.svc, "ByQrlRelays")
        self.assertEqual(result["Error"],
                         f"1 error occurred:\n\t* failed to dial: failed to dial {PEER_QM}: all dials failed\n"
                         f"  * [{self.circuit}] error opening relay circuit: NO_RESERVATION (204)\n\n")


if __name__ == "__main__":
    unittest.main()
