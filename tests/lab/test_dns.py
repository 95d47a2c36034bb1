"""Peer address resolution and the device-domain DNS probe inside throw-away namespaces.

Real DNS servers from Debian (unbound: plain DNS, DNS over TLS, DNS over HTTPS over
HTTP/2) run in a "server" namespace that also holds the built-in fallback endpoint
addresses (1.12.12.12, 223.5.5.5, ...), so the binary's own lists are exercised without
any packet leaving the lab. A test CA made here with openssl is trusted by the client
through SSL_CERT_FILE. The driver is tests/dns/dnsaddr_cli (DNSADDR_CLI, else under
ND_BUILD_DIR).
"""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import lab
from lab import Lab

DOT = ["1.12.12.12", "223.5.5.5", "120.53.53.53", "223.6.6.6"]
# Addresses the client's hosts file gives the DNS-over-HTTPS host names.
DOH_HOSTS = {"dns.alidns.com": "203.0.113.41", "doh.pub": "203.0.113.42", "dns.google": "203.0.113.43",
             "cloudflare-dns.com": "203.0.113.44", "doh.quorrel.example": "203.0.113.45"}
PLAIN_DNS = "10.53.0.53"   # unbound's plain DNS, for the system resolver
DEAD_DNS = "10.53.0.1"     # the server's link address; nothing answers DNS there

PEER_A = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"
PEER_B = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"

ZONE = [
    'origin.quorrel.example. A 198.51.100.7',
    'origin.quorrel.example. AAAA 2001:db8::7',
    f'_dnsaddr.origin.quorrel.example. TXT "dnsaddr=/ip4/198.51.100.7/tcp/4001/p2p/{PEER_A}"',
    f'_dnsaddr.origin.quorrel.example. TXT "dnsaddr=/ip4/198.51.100.8/udp/4001/quic-v1/p2p/{PEER_B}"',
    f'_dnsaddr.origin.quorrel.example. TXT "dnsaddr=/ip6/2001:db8::7/tcp/4001/p2p/{PEER_A}"',
    '_dnsaddr.origin.quorrel.example. TXT "v=spf1 -all"',
    '_dnsaddr.nop2p.quorrel.example. TXT "dnsaddr=/ip4/198.51.100.9/tcp/4001"',
    f'_dnsaddr.nop2p.quorrel.example. TXT "dnsaddr=/ip4/198.51.100.7/tcp/4001/p2p/{PEER_A}"',
    '_dnsaddr.junk.quorrel.example. TXT "no prefix here"',
    'probe.brindo.quorrel.example. AAAA fc03:1136:3800::2',
    'fake.brindo.quorrel.example. A 198.18.0.7',
    'txtonly.brindo.quorrel.example. TXT "nothing else"',
]
WANT_ORIGIN = sorted([f"{PEER_A}: /ip4/198.51.100.7/tcp/4001 /ip6/2001:db8::7/tcp/4001",
                      f"{PEER_B}: /ip4/198.51.100.8/udp/4001/quic-v1"])


def cli_path():
    if os.environ.get("DNSADDR_CLI"):
        return os.environ["DNSADDR_CLI"]
    return os.path.join(lab.ND_BUILD_DIR or "", "tests", "dns", "dnsaddr_cli")


def make_pki(d):
    """A test CA and one server certificate naming every endpoint address and host."""
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=lab test CA")
    sans = ",".join([f"IP:{ip}" for ip in DOT + [PLAIN_DNS]] + [f"DNS:{h}" for h in DOH_HOSTS])
    make_server_cert(d, "server", sans)


def make_server_cert(d, name, sans):
    """NAME.key and NAME.pem, signed by the CA in d, with the given subjectAltName."""
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=lab dns")
    with open(os.path.join(d, f"{name}.cnf"), "w") as f:
        f.write(f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.cnf")


@lab.skip_unless_available
@unittest.skipUnless(shutil.which("unbound"), "needs unbound")
@unittest.skipUnless(os.path.exists(cli_path()), "dnsaddr_cli not built (set DNSADDR_CLI or ND_BUILD_DIR)")
class DnsLabCase(unittest.TestCase):
    """One client and one server namespace; endpoints as each test needs them."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ndlab-dns-")
        os.chmod(self.tmp, 0o755)
        make_pki(self.tmp)
        self.lab = Lab()
        self.lab.__enter__()
        self.c = self.lab.netns("dnsc")
        self.s = self.lab.netns("dnss")
        self.lab.link(self.c, ["10.53.0.2/24"], self.s, ["10.53.0.1/24"])
        self.c.sh("ip route add default via 10.53.0.1")
        for ip in DOT + [PLAIN_DNS] + list(DOH_HOSTS.values()):
            self.s.sh(f"ip addr add {ip}/32 dev lo")
        self.c.hosts(DOH_HOSTS)
        self.c.resolv([DEAD_DNS], options="timeout:1 attempts:1")

    def tearDown(self):
        self.lab.__exit__(None, None, None)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def unbound(self, plain=(), tls=(), https=(), zone=ZONE, cert="server", local_zones=()):
        """Starts unbound in the server namespace with the lab zone on the given addresses;
        `local_zones` are further zones it answers from its own data (others than the lab
        zone: "no such name" at once instead of a recursion that cannot leave the lab)."""
        lines = [
            "server:",
            f'  directory: "{self.tmp}"', '  chroot: ""', '  username: ""', f'  pidfile: "{self.tmp}/unbound.pid"',
            "  use-syslog: no", '  logfile: ""', "  verbosity: 1", "  do-daemonize: no",
            "  do-ip6: no", "  rrset-roundrobin: no", '  module-config: "iterator"', "  num-threads: 1",
            "  access-control: 0.0.0.0/0 allow",
            "  tls-port: 853", "  https-port: 443", "  http-notls-downstream: no",
            f'  tls-service-key: "{self.tmp}/{cert}.key"', f'  tls-service-pem: "{self.tmp}/{cert}.pem"',
            '  local-zone: "quorrel.example." static',
        ]
        lines += [f'  local-zone: "{z}" static' for z in local_zones]
        lines += [f"  interface: {ip}@53" for ip in plain]
        lines += [f"  interface: {ip}@853" for ip in tls]
        lines += [f"  interface: {ip}@443" for ip in https]
        lines += [f"  local-data: '{rr}'" for rr in zone]
        lines += ["remote-control:", "  control-enable: no"]
        conf = os.path.join(self.tmp, "unbound.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = self.s.spawn(["unbound", "-d", "-c", conf])
        for ip in tls:
            self.s.wait_tcp(ip, 853, process=p)
        for ip in https:
            self.s.wait_tcp(ip, 443, process=p)
        for ip in plain:
            self.s.wait_tcp(ip, 53, process=p)
        return p

    def cli(self, *args, level="dnsaddr=info", timeout=120):
        env = {"SSL_CERT_FILE": os.path.join(self.tmp, "ca.pem"), "ND_LOG_LEVEL": level,
               "ND_LOG_FORMAT": "plain", "ND_LOG_OUTPUT": "stderr"}
        for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[k] = ""
        r = self.c.run([cli_path()] + list(args), env=env, timeout=timeout)
        return r

    @staticmethod
    def log_messages(stderr):
        """(level, message) of each "dnsaddr" line."""
        out = []
        for line in stderr.splitlines():
            f = line.split("\t")
            if len(f) >= 5 and f[2] == "dnsaddr":
                self_check = re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$", f[0])
                assert self_check, line
                out.append((f[1], "\t".join(f[4:])))
        return out


class TestSystemResolver(DnsLabCase):
    def test_answers_a_aaaa_and_txt_without_fallback(self):
        self.unbound(plain=[PLAIN_DNS], tls=DOT)
        self.c.resolv([PLAIN_DNS], options="timeout:1 attempts:1")
        r = self.cli("ip", "origin.quorrel.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(r.stdout.split()), ["198.51.100.7", "2001:db8::7"])
        self.assertEqual(self.log_messages(r.stderr), [])

        r = self.cli("query", "/dnsaddr/origin.quorrel.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()), WANT_ORIGIN)
        # No log line, so no DNS-over-TLS connection either.
        self.assertEqual(self.log_messages(r.stderr), [])

        r = self.cli("query", "/dnsaddr/nop2p.quorrel.example")
        self.assertEqual(r.stdout.strip(), "error: invalid p2p multiaddr")
        r = self.cli("query", "/dnsaddr/junk.quorrel.example")
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        r = self.cli("query", f"/dns4/origin.quorrel.example/tcp/4001/p2p/{PEER_A}/p2p-circuit/p2p/{PEER_B}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(),
                         f"{PEER_B}: /dns4/origin.quorrel.example/tcp/4001/p2p/{PEER_A}/p2p-circuit")


def wire_length(name):
    """Length of a name in DNS wire form (labels with their length bytes, the root)."""
    return sum(len(label) + 1 for label in name.rstrip(".").split(".")) + 1


def drop_first_query_rules(name, qtypes):
    """nftables rules for a name server's namespace that drop the first UDP query for
    `name` of each of `qtypes` from each client and let every later one through; the
    named counters drop_QTYPE and pass_QTYPE count both. The question's type sits right
    after the name, which sits after the 8-byte UDP and the 12-byte DNS header."""
    bits = (8 + 12 + wire_length(name)) * 8
    out = ["table ip droponce {"]
    for qt in qtypes:
        out += [f"  set seen_{qt} {{ type ipv4_addr; flags dynamic; }}",
                f"  counter drop_{qt} {{ }}", f"  counter pass_{qt} {{ }}"]
    out += ["  chain in {", "    type filter hook input priority 0;"]
    for qt in qtypes:
        match = f"udp dport 53 @th,{bits},16 {qt}"
        out += [f'    {match} ip saddr @seen_{qt} counter name "pass_{qt}" accept',
                f'    {match} add @seen_{qt} {{ ip saddr }} counter name "drop_{qt}" drop']
    out += ["  }", "}"]
    return "\n".join(out) + "\n"


def nft_counter(ns, table, name):
    """Packets counted so far by a named counter of an ip table in `ns`."""
    out = ns.run(["nft", "list", "counter", "ip", table, name], check=True).stdout
    return int(re.search(r"packets (\d+)", out).group(1))


class TestSystemResolverLoss(DnsLabCase):
    """The chain's system stage asks again well within its 2 seconds, so one lost query
    does not send the lookup to the fallback (which is unreachable here)."""

    def test_one_lost_query_is_asked_again(self):
        self.unbound(plain=[PLAIN_DNS])
        # The host's configuration names no timeout: the C library would wait 5 s.
        self.c.resolv([PLAIN_DNS], options=None)
        cases = [
            # (command, name asked, qtypes whose first query is lost, expected lines)
            ("txt", "_dnsaddr.origin.quorrel.example", [16],
             sorted(r.split('"')[1] for r in ZONE if r.startswith("_dnsaddr.origin."))),
            ("query", "_dnsaddr.origin.quorrel.example", [16], WANT_ORIGIN),
            ("ip", "origin.quorrel.example", [1, 28], ["198.51.100.7", "2001:db8::7"]),
        ]
        for cmd, name, qtypes, want in cases:
            with self.subTest(cmd=cmd, qtypes=qtypes):
                self.s.nft(drop_first_query_rules(name, qtypes))
                try:
                    arg = "/dnsaddr/origin.quorrel.example" if cmd == "query" else name
                    r = self.cli(cmd, arg)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(sorted(r.stdout.splitlines()), want)
                    # No "query ... by sys failed" warning: the system stage answered.
                    self.assertEqual(self.log_messages(r.stderr), [])
                    for qt in qtypes:
                        self.assertEqual(nft_counter(self.s, "droponce", f"drop_{qt}"), 1)
                        self.assertGreaterEqual(nft_counter(self.s, "droponce", f"pass_{qt}"), 1)
                finally:
                    self.s.run(["nft", "delete", "table", "ip", "droponce"], check=True)


class TestSystemResolverSearch(DnsLabCase):
    """The chain's system stage looks names up through the host's search rules: the last
    search or domain line of resolv.conf, else the domain of the host's own name."""

    def cli_on_host(self, hostname, *args):
        """The driver in a UTS namespace of its own whose host name is `hostname`."""
        env = {"SSL_CERT_FILE": os.path.join(self.tmp, "ca.pem"), "ND_LOG_LEVEL": "dnsaddr=info",
               "ND_LOG_FORMAT": "plain", "ND_LOG_OUTPUT": "stderr"}
        argv = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname, cli_path()] + list(args)
        return self.c.run(argv, env=env, timeout=120)

    def test_search_rules_of_the_host(self):
        self.unbound(plain=[PLAIN_DNS], local_zones=["."])
        found, missed = True, False
        cases = [
            # (resolv.conf lines besides the name server, host name, found through them)
            ("search nothere.example quorrel.example", "client", found),
            ("domain quorrel.example", "client", found),
            ("domain nothere.example\nsearch quorrel.example", "client", found),
            ("search quorrel.example\ndomain nothere.example", "client", missed),  # the last line wins
            ("", "client.quorrel.example", found),  # the host's own domain
            ("", "client", missed),
            ("search nothere.example", "client.quorrel.example", missed),  # search comes first
        ]
        lookups = [
            # (driver arguments, what the system stage asks, lines when found)
            (["txt", "_dnsaddr.origin"], "txt",
             sorted(r.split('"')[1] for r in ZONE if r.startswith("_dnsaddr.origin."))),
            (["ip", "origin"], "ip", ["198.51.100.7", "2001:db8::7"]),
            (["query", "/dnsaddr/origin"], "txt", WANT_ORIGIN),
        ]
        for conf, hostname, want_found in cases:
            with open(os.path.join(self.c.etc, "resolv.conf"), "w") as f:
                f.write(f"nameserver {PLAIN_DNS}\noptions timeout:1 attempts:1\n{conf}\n")
            for args, kind, lines in lookups:
                with self.subTest(conf=conf, hostname=hostname, args=args):
                    r = self.cli_on_host(hostname, *args)
                    msgs = self.log_messages(r.stderr)
                    if want_found:
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        self.assertEqual(sorted(r.stdout.splitlines()), lines)
                        self.assertEqual(msgs, [])  # the system stage answered
                    else:
                        # The fallback, unreachable here, gets the lookup.
                        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                        self.assertTrue(msgs and msgs[0][1].startswith(f"query {kind} by sys failed:"), msgs)


class TestFallback(DnsLabCase):
    def test_dot_when_the_system_resolver_fails(self):
        # 1.12.12.12 refuses port 853; 223.5.5.5 serves DNS over TLS.
        self.unbound(tls=DOT[1:])
        r = self.cli("query", "/dnsaddr/origin.quorrel.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()), WANT_ORIGIN)
        msgs = self.log_messages(r.stderr)
        self.assertGreaterEqual(len(msgs), 3, r.stderr)
        self.assertEqual(msgs[0][0], "WARN")
        self.assertTrue(msgs[0][1].startswith("query txt by sys failed:lookup _dnsaddr.origin.quorrel.example"),
                        msgs[0])
        self.assertTrue(msgs[0][1].endswith(" fallback to dot&h"), msgs[0])
        # Every exchange starts again at the first entry.
        self.assertEqual(msgs[1:3], [
            ("WARN", "dial dot 1.12.12.12:853 failed:dial tcp 1.12.12.12:853: connect: connection refused"),
            ("INFO", "fallback to dot 223.5.5.5:853")])

        # Addresses too; the default level shows none of these lines.
        r = self.cli("ip", "origin.quorrel.example", level="")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(r.stdout.split()), ["198.51.100.7", "2001:db8::7"])
        self.assertEqual(self.log_messages(r.stderr), [])

    def test_doh_when_no_dot_endpoint_answers(self):
        self.unbound(https=[DOT[0]])
        r = self.cli("query", "/dnsaddr/origin.quorrel.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()), WANT_ORIGIN)
        msgs = self.log_messages(r.stderr)
        want = [("WARN", f"dial dot {ip}:853 failed:dial tcp {ip}:853: connect: connection refused") for ip in DOT]
        want.append(("INFO", "fallback to doh 1.12.12.12:443"))
        self.assertEqual(msgs[1:6], want)

    def test_doh_by_host_name_after_the_addresses(self):
        # Only the vendor's own service answers: every entry before it is probed first.
        self.unbound(https=[DOH_HOSTS["doh.quorrel.example"]])
        r = self.cli("txt", "_dnsaddr.origin.quorrel.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"dnsaddr=/ip4/198.51.100.7/tcp/4001/p2p/{PEER_A}", r.stdout.splitlines())
        msgs = [m for _, m in self.log_messages(r.stderr)]
        self.assertIn("dial doh dns.alidns.com:443 failed:dial tcp dns.alidns.com:443: connect: connection refused",
                      msgs)
        self.assertIn("fallback to doh doh.quorrel.example:443", msgs)

    def test_doh_403_fails_the_exchange(self):
        # A plain HTTPS server that refuses every request (HTTP/1.1; the client
        # negotiates the protocol).
        server = os.path.join(self.tmp, "deny.py")
        with open(server, "w") as f:
            f.write(textwrap.dedent(f"""
                import http.server, ssl
                class H(http.server.BaseHTTPRequestHandler):
                    def do_POST(self):
                        self.rfile.read(int(self.headers.get("Content-Length", 0)))
                        self.send_response(403); self.send_header("Content-Length", "0"); self.end_headers()
                    def log_message(self, *a): pass
                s = http.server.ThreadingHTTPServer(("1.12.12.12", 443), H)
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain("{self.tmp}/server.pem", "{self.tmp}/server.key")
                s.socket = ctx.wrap_socket(s.socket, server_side=True)
                s.serve_forever()
                """))
        p = self.s.spawn(["python3", server])
        self.s.wait_tcp("1.12.12.12", 443, process=p)
        r = self.cli("txt", "_dnsaddr.origin.quorrel.example")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(),
                         f"error: lookup _dnsaddr.origin.quorrel.example on {DEAD_DNS}:53: "
                         "expect code 200, but got 403")

    def test_silent_doh_endpoint_is_given_up(self):
        # Accepts TCP (so the probe passes) and then says nothing: the request's own
        # limit ends the exchange with an error instead of a hang.
        server = os.path.join(self.tmp, "silent.py")
        with open(server, "w") as f:
            f.write("import socket, time\n"
                    "s = socket.socket(); s.bind(('1.12.12.12', 443)); s.listen(16)\n"
                    "conns = []\n"
                    "while True:\n    conns.append(s.accept())\n")
        p = self.s.spawn(["python3", server])
        self.s.wait_tcp("1.12.12.12", 443, process=p)
        r = self.cli("txt", "_dnsaddr.origin.quorrel.example", level="")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith(f"error: lookup _dnsaddr.origin.quorrel.example on {DEAD_DNS}:53: "
                                            'Post "https://1.12.12.12:443/dns-query": '), r.stdout)
        self.assertIn("timed out", r.stdout)

    def test_everything_unreachable(self):
        r = self.cli("query", "/dnsaddr/origin.quorrel.example")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertTrue(r.stdout.strip().endswith("dial dot & doh failed"), r.stdout)
        self.assertTrue(r.stdout.startswith(f"error: lookup _dnsaddr.origin.quorrel.example on {DEAD_DNS}:53: "),
                        r.stdout)

    def test_bad_certificate_is_an_exchange_failure(self):
        # A server certificate from a CA the client does not trust.
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        make_pki(other)
        self.unbound(tls=DOT)
        env_ca = os.path.join(other, "ca.pem")
        r = self.c.run([cli_path(), "txt", "_dnsaddr.origin.quorrel.example"],
                       env={"SSL_CERT_FILE": env_ca, "ND_LOG_LEVEL": ""}, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("tls: failed to verify certificate", r.stdout)

    def test_certificate_must_name_the_endpoint_address(self):
        # Trusted CA, but the certificate names a host and another address, not 223.5.5.5.
        make_server_cert(self.tmp, "wrongname", "DNS:dot.quorrel.example,IP:223.6.6.6")
        self.unbound(tls=[DOT[1]], cert="wrongname")
        r = self.cli("txt", "_dnsaddr.origin.quorrel.example", level="")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), f"error: lookup _dnsaddr.origin.quorrel.example on {DEAD_DNS}:53: "
                                           "tls: failed to verify certificate: IP address mismatch")


class TestByDNS(DnsLabCase):
    def bydns(self):
        return self.cli("bydns", level="").stdout.strip()

    def test_hosts_file_answers(self):
        cases = [
            (["fc03:1136:3800::1"], "OK"),
            (["fc03:1136:3900::1"], "error: brindo.quorrel.example is hijacked to: fc03:1136:3900::1"),
            (["fc03:1136:3800::1", "198.18.0.8"], "error: brindo.quorrel.example is hijacked to: 198.18.0.8"),
            (["198.18.0.7"], "error: brindo.quorrel.example is hijacked to: 198.18.0.7"),
            (["fe80::1%lo"], "error: invalid ip: fe80::1%lo"),
        ]
        for addrs, want in cases:
            with self.subTest(addrs=addrs):
                self.c.hosts({"probe.brindo.quorrel.example": addrs})
                self.assertEqual(self.bydns(), want)

    def test_dns_answers(self):
        self.c.resolv([PLAIN_DNS], options="timeout:1 attempts:1")
        probe = "probe.brindo.quorrel.example."
        cases = [
            ([f"{probe} AAAA fc03:1136:3800::2"], "OK"),
            ([f"{probe} AAAA fc03:1136:3800::2", f"{probe} AAAA fc03:1136:3900::1"],
             "error: brindo.quorrel.example is hijacked to: fc03:1136:3900::1"),
            ([f"{probe} A 198.18.0.7"], "error: brindo.quorrel.example is hijacked to: 198.18.0.7"),
            ([f'{probe} TXT "no addresses"'], "error: no address for *.brindo.quorrel.example"),  # empty answer
            ([], "error: no address for *.brindo.quorrel.example"),  # no such name
        ]
        for zone, want in cases:
            with self.subTest(zone=zone):
                p = self.unbound(plain=[PLAIN_DNS], zone=zone)
                try:
                    self.assertEqual(self.bydns(), want)
                finally:
                    p.stop()

    def test_no_answer(self):
        self.assertEqual(self.bydns(), "error: no address for *.brindo.quorrel.example")

    def test_silent_resolver_is_cut_after_ten_seconds(self):
        # Queries to the resolver are dropped; the C library would wait 3 x 5 s.
        self.unbound(plain=[PLAIN_DNS])
        self.s.nft("table ip t {\n chain in {\n  type filter hook input priority 0;\n  udp dport 53 drop\n"
                   "  tcp dport 53 drop\n }\n}\n")
        self.c.resolv([PLAIN_DNS], options="timeout:5 attempts:3")
        # The probe gives up after its 10-second limit (the driver's own timeout would
        # fail the test long before a hang).
        self.assertEqual(self.bydns(), "error: no address for *.brindo.quorrel.example")


if __name__ == "__main__":
    unittest.main()
