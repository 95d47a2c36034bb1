"""The relay and origin probes against peers reachable only over WebSocket, through the
real service binary.

The world of world.World (client --- gateway with every server), plus js-libp2p peers on
the gateway that listen on nothing but WebSocket:
    198.51.100.30:80   relay, /ws only          198.51.100.31:443  relay, /tls/ws only
    198.51.100.40:80   origin peer, /ws only    198.51.100.41:443  origin peer, /tls/ws only
The secure ones hold certificates for relay.quorrel.example and peer.quorrel.example from
the lab CA, which the service trusts through SSL_CERT_FILE; the client's hosts file names
them. Each test writes the relay list (nginx) or the origin's dnsaddr records (unbound)
and asks a fresh service for the probe. The last test makes the client's network a
web-only one: the gateway lets only TCP 80/443 and UDP 443 through (and DNS to its name
server), and refuses everything else at once.
"""

import os
import shutil
import subprocess
import unittest

import world
from world import World, dnsaddr_txt, probe

RELAY_NAME, PEER_NAME = "relay.quorrel.example", "peer.quorrel.example"
WS_RELAY, WSS_RELAY, WS_ORIGIN, WSS_ORIGIN = "198.51.100.30", "198.51.100.31", "198.51.100.40", "198.51.100.41"


class WsPeer(world.JsPeer):
    """A js-libp2p peer listening only on `listen` (WebSocket), over TLS with `tls`
    ((cert, key) paths) when given."""

    def __init__(self, ns, addr, listen, seed, tls=None):
        self.ns, self.ip, self.port = ns, addr, None
        self.maddr = listen
        seed_hex = f"{seed:02x}" * 32
        extra = f" --ws-tls {tls[0]},{tls[1]}" if tls else ""
        cmd = (f"sleep 100000 | exec {world.JSPEER_NODE} {os.path.join(world.JSPEER_DIR, 'peer.mjs')} "
               f"--seed {seed_hex} --transports ws --listen {listen}{extra}")
        self.process = ns.spawn(["sh", "-c", cmd])
        self.id = None


def sign_leaf(d, name, leaf):
    """LEAF.crt/LEAF.key for `name`, signed by the lab CA in d (world.make_ca)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    with open(os.path.join(d, f"{leaf}.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{leaf}.key",
        "-out", f"{leaf}.csr", "-subj", f"/CN={name}")
    run("x509", "-req", "-in", f"{leaf}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", f"{leaf}.crt", "-days", "2", "-extfile", f"{leaf}.ext")
    for f in (f"{leaf}.crt", f"{leaf}.key"):
        os.chmod(os.path.join(d, f), 0o644)
    return os.path.join(d, f"{leaf}.crt"), os.path.join(d, f"{leaf}.key")


@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
class WebSocketPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = world.lab.Lab()
        try:
            w = cls.w = World(cls.lab)
            for a in (WS_RELAY, WSS_RELAY, WS_ORIGIN, WSS_ORIGIN):
                w.gw.sh(f"ip addr add {a}/32 dev lo")
            w.c.hosts({world.ORIGIN: w.ORIGIN_ADDR, world.STUN_HOST: w.STUN1, RELAY_NAME: WSS_RELAY,
                       PEER_NAME: WSS_ORIGIN})
            relay_tls = sign_leaf(w.dir, RELAY_NAME, "relay")
            peer_tls = sign_leaf(w.dir, PEER_NAME, "peer")
            cls.ws_relay = WsPeer(w.gw, WS_RELAY, f"/ip4/{WS_RELAY}/tcp/80/ws", 0x51)
            cls.wss_relay = WsPeer(w.gw, WSS_RELAY, f"/ip4/{WSS_RELAY}/tcp/443/tls/ws", 0x52, relay_tls)
            cls.ws_origin = WsPeer(w.gw, WS_ORIGIN, f"/ip4/{WS_ORIGIN}/tcp/80/ws", 0x53)
            cls.wss_origin = WsPeer(w.gw, WSS_ORIGIN, f"/ip4/{WSS_ORIGIN}/tcp/443/tls/ws", 0x54, peer_tls)
            world.start_peers([cls.ws_relay, cls.wss_relay, cls.ws_origin, cls.wss_origin])
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        cls.w.cleanup()

    def run_probe(self, name):
        svc = self.w.service()
        try:
            result = probe(svc, name)
            self.assertEqual(world.listeners(self.w.c), ["127.0.0.1:8000"])
            return result.get("Error")
        finally:
            svc.process.stop()

    def relays(self, *entries):
        world.write_relays(self.w.dir, list(entries))

    def origin_records(self, *maddrs):
        if self.w.dns:
            self.w.dns.stop()
        self.w.dns = world.unbound(self.w.gw, self.w.dir, self.w.DNS_ADDR,
                                   [f"{world.PROBE_HOST}. AAAA {self.w.VNET_ADDR}"] + dnsaddr_txt(*maddrs))

    def inbound(self, peer):
        return len(peer.inbound())

    def test_relay_over_websocket_only(self):
        seen = self.inbound(self.ws_relay)
        self.relays((self.ws_relay.id, [f"/ip4/{WS_RELAY}/tcp/80/ws"]))
        self.assertIsNone(self.run_probe("ByQrlRelays"))
        self.assertGreater(self.inbound(self.ws_relay), seen, self.ws_relay.process.log())

    def test_relay_over_secure_websocket_only(self):
        for addr in (f"/dns4/{RELAY_NAME}/tcp/443/wss", f"/dns/{RELAY_NAME}/tcp/443/tls/ws",
                     f"/ip4/{WSS_RELAY}/tcp/443/tls/sni/{RELAY_NAME}/ws"):
            with self.subTest(addr=addr):
                seen = self.inbound(self.wss_relay)
                self.relays((self.wss_relay.id, [addr]))
                self.assertIsNone(self.run_probe("ByQrlRelays"))
                self.assertGreater(self.inbound(self.wss_relay), seen)
        # The certificate names the relay, not its bare address: refused, with the reason.
        self.relays((self.wss_relay.id, [f"/ip4/{WSS_RELAY}/tcp/443/tls/ws"]))
        err = self.run_probe("ByQrlRelays")
        self.assertIn(f"* [/ip4/{WSS_RELAY}/tcp/443/tls/ws] tls: failed to verify certificate: IP address mismatch",
                      err or "")

    def test_origin_over_websocket_only(self):
        for peer, addr in ((self.ws_origin, f"/ip4/{WS_ORIGIN}/tcp/80/ws"),
                           (self.wss_origin, f"/dns4/{PEER_NAME}/tcp/443/wss")):
            with self.subTest(addr=addr):
                seen = self.inbound(peer)
                self.origin_records(f"{addr}/p2p/{peer.id}")
                self.assertIsNone(self.run_probe("ByOrigin"))
                self.assertGreater(self.inbound(peer), seen)

    def test_web_only_network(self):
        w = self.w
        w.gw.nft(f"""
table inet webonly {{
  chain in {{
    type filter hook input priority -10;
    ip saddr 10.10.0.0/24 ip daddr {w.DNS_ADDR} meta l4proto {{ tcp, udp }} th dport 53 accept
    ip saddr 10.10.0.0/24 tcp dport {{ 80, 443 }} accept
    ip saddr 10.10.0.0/24 udp dport 443 accept
    ip saddr 10.10.0.0/24 meta l4proto tcp reject with tcp reset
    ip saddr 10.10.0.0/24 reject with icmpx type admin-prohibited
  }}
}}""")
        try:
            # The usual relay offers only TCP 4001: unreachable here.
            self.relays((w.relay.id, [w.relay.maddr]))
            self.assertIsNotNone(self.run_probe("ByQrlRelays"))
            # A relay that also offers secure WebSocket on 443 passes; an origin peer that
            # also offers WebSocket on 80 too.
            self.relays((self.wss_relay.id, [f"/ip4/{WSS_RELAY}/tcp/4001", f"/dns4/{RELAY_NAME}/tcp/443/wss"]))
            self.assertIsNone(self.run_probe("ByQrlRelays"))
            self.origin_records(f"/ip4/{WS_ORIGIN}/tcp/4001/p2p/{self.ws_origin.id}",
                                f"/ip4/{WS_ORIGIN}/tcp/80/ws/p2p/{self.ws_origin.id}")
            self.assertIsNone(self.run_probe("ByOrigin"))
        finally:
            w.gw.run(["nft", "delete", "table", "inet", "webonly"])


if __name__ == "__main__":
    unittest.main()
