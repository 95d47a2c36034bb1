"""The whole product in one lab world, seen through headless Chromium.

The service runs in a client namespace whose hosts file, resolver and routes make its
built-in names reach lab servers (world.World): nginx as the origin, unbound with the
origin peer's dnsaddr records and the device-domain probe name, coturn as the STUN
server, js-libp2p peers as relay and origin peer. Chromium, inside the same namespace,
opens the page: six green lines. Then one world at a time breaks one piece, and exactly
the matching line turns red with its error and English help.
"""

import os
import re
import unittest

import world
from world import NAMES, World, page_outcome


def _skip_reason():
    why = world.missing_tools()
    if why:
        return why
    if not os.path.exists(world.UI_NODE) or not os.path.exists(world.CHROMIUM):
        return "needs Chromium and tests/ui/node_modules (npm ci there)"
    return None


@unittest.skipIf(_skip_reason() is not None, _skip_reason() or "")
class WholeProduct(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = world.lab.Lab()
        try:
            cls.w = World(cls.lab)
            cls.browser = world.Browser(cls.w.c)
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.lab.close()
        cls.w.cleanup()

    def page(self, red=None, locale=None, url="http://127.0.0.1:8000/"):
        """Loads the page with a fresh service. Every line but `red` must be green with
        "OK"; returns the outcome text of the red one."""
        svc = self.w.service()
        try:
            lines = self.browser.load(url=url, locale=locale)
            log = svc.log()
        finally:
            svc.process.stop()
        self.assertEqual([l[0] for l in lines], NAMES, lines)
        outcome = None
        for name, colour, text in lines:
            if name == red:
                self.assertEqual(colour, "red", (name, text))
                outcome = text
            else:
                self.assertEqual((name, colour, text), (name, "green", "OK"), log)
        return outcome

    def assertRed(self, name, error_pattern, locale=None):
        """The line of `name` is red, shows an error matching `error_pattern` (a regular
        expression for the whole error) and the probe's English help after it."""
        outcome = self.page(red=name, locale=locale)
        error, _, _ = outcome.rpartition("\n{")
        self.assertRegex(error, "^" + error_pattern + "$")
        self.assertEqual(outcome, page_outcome(error, name))
        return error

    def test_1_all_green(self):
        self.assertIsNone(self.page())
        # The owner's other way to the page: the browser sends "Host: localhost:8000".
        self.assertIsNone(self.page(url="http://localhost:8000/"))
        # The probes really went out to the lab's peers.
        self.assertTrue(self.w.relay.inbound(), self.w.relay.process.log())
        self.assertTrue(self.w.origin_peer.inbound(), self.w.origin_peer.process.log())

    def test_hijacked_route(self):
        # A transparent proxy in the client captures 6.6.6.6:53 (TCP).
        self.w.c.nft("""
table inet hijack {
  chain out {
    type nat hook output priority -100;
    ip daddr 6.6.6.6 tcp dport 53 redirect to :15353
  }
}""")
        listener = self.w.c.spawn(["python3", "-c", world_accept_all()])
        try:
            self.w.c.wait_tcp("127.0.0.1", 15353, process=listener)
            self.assertRed("ByIPv4Routing", re.escape("6.6.6.6:53 is hijacked"))
            # The browser's own language does not choose the help's: English all the same.
            self.assertRed("ByIPv4Routing", re.escape("6.6.6.6:53 is hijacked"), locale="zh-CN")
        finally:
            listener.stop()
            self.w.c.run(["nft", "delete", "table", "inet", "hijack"])

    def test_hijacked_ipv6_route(self):
        self.w.c.nft("""
table inet hijack {
  chain out {
    type nat hook output priority -100;
    ip6 daddr 2000::6666 tcp dport 53 redirect to :15353
  }
}""")
        listener = self.w.c.spawn(["python3", "-c", world_accept_all(ipv6=True)])
        try:
            self.w.c.wait_tcp("::1", 15353, process=listener)
            self.assertRed("ByIPv6Routing", re.escape("[2000::6666]:53 is hijacked"))
        finally:
            listener.stop()
            self.w.c.run(["nft", "delete", "table", "inet", "hijack"])

    def test_fake_ip_dns(self):
        # The resolver answers the device domain with a fake IPv4 address, as the DNS of
        # a proxy in fake-IP mode does; the other records are untouched.
        self.w.set_dns(World.FAKE_IP)
        try:
            self.assertRed("ByDNS", re.escape(f"{world.DEVICE_DOMAIN} is hijacked to: {World.FAKE_IP}"))
        finally:
            self.w.set_dns(World.VNET_ADDR)

    def test_stun_server_down(self):
        self.w.block(World.STUN1, 3478)
        try:
            self.assertRed("BySTUNTCP", rf"dial tcp4 {re.escape(World.CLIENT4)}:\d+->{re.escape(World.STUN1)}:3478: "
                                        r"connect: connection refused")
        finally:
            self.w.unblock()

    def test_relays_down(self):
        self.w.block(World.RELAY_ADDR, 4001)
        try:
            self.assertRed("ByQrlRelays", r"1 error occurred:\n\t\* " +
                           dial_refused(self.w.relay.id, self.w.relay.maddr) + r"\n\n")
        finally:
            self.w.unblock()

    def test_origin_web_server_down(self):
        # The relay list cannot be fetched; the origin peer is still reached through DNS.
        self.w.block(World.ORIGIN_ADDR, 443)
        try:
            self.assertRed("ByQrlRelays", re.escape(f'Get "{world.RELAYS_URL}": dial tcp {World.ORIGIN_ADDR}:443: '
                                                    "connect: connection refused"))
        finally:
            self.w.unblock()

    def test_origin_down(self):
        self.w.block(World.ORIGIN_PEER_ADDR, 4001)
        try:
            self.assertRed("ByOrigin", dial_refused(self.w.origin_peer.id, self.w.origin_peer.maddr))
        finally:
            self.w.unblock()


def dial_refused(peer_id, maddr):
    """A connect error whose one address attempt was refused."""
    return (re.escape(f"failed to dial: failed to dial {peer_id}: all dials failed\n  * [{maddr}] ") +
            rf"dial tcp4 {re.escape(World.CLIENT4)}:\d+->{re.escape(maddr.split('/')[2])}:{maddr.split('/')[4]}: "
            r"connect: connection refused")


def world_accept_all(ipv6=False):
    """A stand-in for a TUN/TPROXY proxy: accepts every connection redirected to it."""
    family, addr = ("socket.AF_INET6", "::") if ipv6 else ("socket.AF_INET", "0.0.0.0")
    return ("import socket\n"
            f"s = socket.socket({family}); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            f"s.bind(('{addr}', 15353)); s.listen(64)\n"
            "while True:\n    c, _ = s.accept(); c.close()\n")


if __name__ == "__main__":
    unittest.main()
