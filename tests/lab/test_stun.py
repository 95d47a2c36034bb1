"""STUN over TCP behind NATs: DoStun and the BySTUNTCP probe against coturn.

Topology (one Lab per case):
    client 10.1.0.2 --- 10.1.0.1 router 203.0.113.1, .2 --- server 203.0.113.10 (A1), .11 (A2)
coturn listens on A1 and A2, ports 3478 and 3479 (RFC 5780); asked on A1 it names
A2:3479 as OTHER-ADDRESS. The client's hosts file maps the built-in STUN server name to A1.
nftables in the router makes the NAT of each case.

The driver program is stun_cli (tests/stun), found through STUN_CLI, else under ND_BUILD_DIR.
"""

import json
import os
import re
import shutil
import tempfile
import unittest

import lab
from lab import Lab

STUN_HOST = "stun.quorrel.example"
A1, A2 = "203.0.113.10", "203.0.113.11"
PUB1, PUB2 = "203.0.113.1", "203.0.113.2"
CLIENT = "10.1.0.2"


def cli_path():
    p = os.environ.get("STUN_CLI")
    if p:
        return p
    if lab.ND_BUILD_DIR:
        return os.path.join(lab.ND_BUILD_DIR, "tests", "stun", "stun_cli")
    return ""


class Topology:
    """client - router - server, with coturn on the server unless told otherwise."""

    def __init__(self, l, nat=None, coturn=True, single_address=False, client_route=True):
        self.l = l
        self.c, self.r, self.s = l.netns("client"), l.netns("router"), l.netns("server")
        _, self.router_wan = None, None
        l.link(self.c, [f"{CLIENT}/24"], self.r, ["10.1.0.1/24"])
        _, self.router_wan = l.link(self.s, [f"{A1}/24", f"{A2}/24"], self.r, [f"{PUB1}/24", f"{PUB2}/24"])
        if client_route:
            self.c.sh("ip route add default via 10.1.0.1")
        self.r.sysctl("net.ipv4.ip_forward", 1)
        # Without NAT the server needs the way back to the client's network.
        self.s.sh(f"ip route add 10.1.0.0/24 via {PUB1}")
        if nat:
            self.r.nft(nat)
        self.c.hosts({STUN_HOST: A1})
        self.coturn = None
        if coturn:
            self.db = tempfile.mkdtemp(prefix="ndlab-coturn-")
            argv = ["turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--stun-only", "-L", A1]
            if not single_address:
                argv += ["-L", A2]
            argv += ["-p", "3478", "--db", os.path.join(self.db, "turndb"), "--log-file", "stdout",
                     "--pidfile", os.path.join(self.db, "turnserver.pid")]
            self.coturn = self.s.spawn(argv)
            self.s.wait_tcp(A1, 3478, process=self.coturn)
            if not single_address:
                self.s.wait_tcp(A2, 3479, process=self.coturn)

    def cleanup(self):
        if self.coturn:
            shutil.rmtree(self.db, ignore_errors=True)

    def cli(self, *args, timeout=60):
        return self.c.run([cli_path()] + list(args), timeout=timeout)


@lab.skip_unless_available
@unittest.skipUnless(os.path.exists(cli_path()), "stun_cli not built (set STUN_CLI or ND_BUILD_DIR)")
@unittest.skipUnless(shutil.which("turnserver"), "needs coturn (turnserver)")
class StunLab(unittest.TestCase):
    def run_case(self, nat=None, **kw):
        l = Lab()
        self.addCleanup(l.close)
        t = Topology(l, nat=nat, **kw)
        self.addCleanup(t.cleanup)
        return t

    def mapping(self, t, server=f"{STUN_HOST}:3478"):
        r = t.cli("mapping", server)
        return r.stdout.strip(), r.stderr

    def probe(self, t, runs=1):
        r = t.cli("probe", str(runs), timeout=300)
        lines = r.stdout.strip().splitlines()
        fds = lines[-1].split()
        self.assertEqual(fds[1], fds[2], f"descriptors left open: {r.stdout}")
        return lines[:-1], r.stderr

    def second_exchanges(self, t):
        """Connections the router has forwarded to the alternate address A2:3479."""
        out = t.r.run(["nft", "list", "table", "inet", "ndstun"], check=True).stdout
        return int(re.search(r"counter packets (\d+)", out).group(1))

    def test_no_nat_one_exchange(self):
        t = self.run_case()
        t.r.nft(SECOND_EXCHANGE_COUNTER)
        self.assertEqual(t.cli("prefer").stdout.strip(), CLIENT)
        out, _ = self.mapping(t)
        # The server sees the listener's own address: one exchange, that mapping back.
        self.assertRegex(out, rf"^ok {re.escape(CLIENT)}:\d+$")
        outcomes, _ = self.probe(t)
        self.assertEqual(outcomes, ["pass\t1"])
        self.assertEqual(self.second_exchanges(t), 0)

    def test_masquerade_keeps_the_mapping(self):
        t = self.run_case(nat=MASQUERADE.format(opts=""))
        t.r.nft(SECOND_EXCHANGE_COUNTER)
        out, _ = self.mapping(t)
        self.assertRegex(out, rf"^ok {re.escape(PUB1)}:[1-9]\d*$")
        self.assertEqual(self.second_exchanges(t), 1)
        outcomes, _ = self.probe(t)
        self.assertEqual(outcomes, ["pass\t1"])

    def test_masquerade_random_changes_the_port(self):
        t = self.run_case(nat=MASQUERADE.format(opts="random"))
        out, _ = self.mapping(t)
        self.assertEqual(out, f"ok {PUB1}:0")
        outcomes, _ = self.probe(t)
        self.assertEqual(outcomes, ["pass\t1"])

    def test_address_per_destination_is_an_unknown_nat_type(self):
        t = self.run_case(nat=SNAT_BY_DESTINATION)
        out, _ = self.mapping(t)
        self.assertRegex(out, rf"^error: unknown nat type: resp1 addr: {re.escape(PUB1)}:\d+, "
                              rf"resp2 addr: {re.escape(PUB2)}:\d+$")
        outcomes, _ = self.probe(t)
        self.assertEqual(len(outcomes), 1)
        self.assertRegex(outcomes[0], r"^error: unknown nat type: resp1 addr: .*, resp2 addr: .*\t1$")

    def test_unreachable_server(self):
        # Nothing listens: the server's system refuses.
        t = self.run_case(coturn=False)
        out, _ = self.mapping(t)
        self.assertRegex(out, rf"^error: dial tcp4 {re.escape(CLIENT)}:\d+->{re.escape(A1)}:3478: "
                              r"connect: connection refused$")
        outcomes, _ = self.probe(t)
        self.assertEqual(len(outcomes), 1)
        self.assertRegex(outcomes[0], rf"^error: dial tcp4 {re.escape(CLIENT)}:\d+->{re.escape(A1)}:3478: "
                                      r"connect: connection refused\t1$")
        # The router rejects with host-unreachable.
        t.r.nft(REJECT_HOST_UNREACHABLE)
        out, _ = self.mapping(t)
        self.assertRegex(out, rf"^error: dial tcp4 {re.escape(CLIENT)}:\d+->{re.escape(A1)}:3478: "
                              r"connect: no route to host$")

    def test_no_ipv4_route(self):
        # No default route: PreferLocalV4IP falls back to 0.0.0.0 and the connect fails.
        t = self.run_case(coturn=False, client_route=False)
        self.assertEqual(t.cli("prefer").stdout.strip(), "0.0.0.0")
        outcomes, _ = self.probe(t)
        self.assertEqual(len(outcomes), 1)
        self.assertRegex(outcomes[0], rf"^error: dial tcp4 0\.0\.0\.0:\d+->{re.escape(A1)}:3478: "
                                      r"connect: network is unreachable\t1$")

    def test_unknown_server_name(self):
        t = self.run_case(coturn=False)
        t.c.hosts({})
        out, _ = self.mapping(t)
        self.assertTrue(out.startswith(f"error: dial tcp4: lookup {STUN_HOST}: "), out)

    def test_server_without_other_address(self):
        t = self.run_case(single_address=True)
        out, _ = self.mapping(t)
        self.assertEqual(out, "error: xor-address or other-address not found")
        outcomes, _ = self.probe(t)
        self.assertEqual(outcomes, ["error: xor-address or other-address not found\t1"])

    def test_many_probe_runs_leave_no_descriptor(self):
        t = self.run_case(nat=MASQUERADE.format(opts=""))
        outcomes, _ = self.probe(t, runs=1000)
        self.assertEqual(outcomes, ["pass\t1000"])

    def test_through_the_service(self):
        if not (lab.ND_BIN and os.path.exists(lab.ND_BIN)):
            self.skipTest("service binary not built (ND_BIN)")
        t = self.run_case(nat=SNAT_BY_DESTINATION)
        svc = t.c.service()
        status, _, body = svc.get("/list-api")
        if "BySTUNTCP" not in body:
            self.skipTest("the service does not list BySTUNTCP yet")
        status, _, body = svc.get("/api/BySTUNTCP")
        self.assertEqual(status, 200)
        res = json.loads(body)
        self.assertRegex(res["Error"], rf"^unknown nat type: resp1 addr: {re.escape(PUB1)}:\d+, "
                                       rf"resp2 addr: {re.escape(PUB2)}:\d+$")
        self.assertTrue(res["Help"]["Problem"], res)
        # The same service behind a NAT with one mapping: the probe passes.
        t.r.sh("nft flush ruleset")
        t.r.nft(MASQUERADE.format(opts=""))
        status, _, body = svc.get("/api/BySTUNTCP")
        self.assertEqual(status, 200)
        self.assertFalse(json.loads(body).get("Error"), body)


MASQUERADE = """
table ip nat {{
  chain post {{
    type nat hook postrouting priority 100;
    ip saddr 10.1.0.0/24 masquerade {opts}
  }}
}}
"""

SNAT_BY_DESTINATION = f"""
table ip nat {{
  chain post {{
    type nat hook postrouting priority 100;
    ip saddr 10.1.0.0/24 ip daddr {A1} snat to {PUB1}
    ip saddr 10.1.0.0/24 ip daddr {A2} snat to {PUB2}
  }}
}}
"""

SECOND_EXCHANGE_COUNTER = f"""
table inet ndstun {{
  chain fwd_count {{
    type filter hook forward priority -10;
    ip daddr {A2} tcp dport 3479 tcp flags syn counter
  }}
}}
"""

REJECT_HOST_UNREACHABLE = """
table ip filter {
  chain reject_stun {
    type filter hook forward priority 0;
    tcp dport 3478 reject with icmp type host-unreachable
  }
}
"""

if __name__ == "__main__":
    unittest.main()
