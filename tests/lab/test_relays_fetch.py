"""The relay list fetch against real servers: nginx with a test CA, tinyproxy.

The client namespace reaches the server namespace directly on 192.0.2.0/24, where each
address of the server is one "world" (a normal origin, 404, a redirect, a loop, a silent
upstream, a too large body, an untrusted certificate, ...); the test points the built-in
origin name at one world at a time through the client's hosts file. A proxy namespace
sits between the client (198.51.100.0/24) and a second address of the server
(203.0.113.0/24) that the client cannot reach on its own.

The client is relays_fetch_cli, which calls the fetch exactly as the relay probe does and
prints the status, the body's size and the relays read from it, or the error.
"""

import os
import shutil
import tempfile
import time
import unittest

import world
from lab import Lab, skip_unless_available

ORIGIN = world.ORIGIN
URL = f"https://{ORIGIN}/debug/relays"
ED = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"
RELAYS = ('[{"country":"DE","AddrInfo":{"ID":"%s","Addrs":["/ip4/192.0.2.50/udp/4001/quic-v1"]}},'
          '{"Country":"FR","addrinfo":null,"region":"eu"}]\n' % ED)
LIMIT = 1 << 20  # the client's body limit

# Worlds: server address -> what nginx does there.
GOOD, NOTFOUND, REDIRECT, LOOP, SILENT, BIG, EXACT, UNTRUSTED, NOTLS, BLACKHOLE, TRICKLE, CUT, STALL = (
    f"192.0.2.{n}" for n in range(10, 23))
BEHIND_PROXY = "203.0.113.10"


def cli_path():
    build = os.environ.get("ND_BUILD_DIR", "")
    path = os.path.join(build, "libs", "networkdiagnostic", "relays_fetch_cli")
    return path if build and os.path.exists(path) else None


# One server per world (HTTP/2 offered only where the test looks for it).
SERVERS = """
  server {{ listen {GOOD}:443 ssl http2; listen {BEHIND_PROXY}:443 ssl http2;
           location = /debug/relays {{ try_files /relays.json =404; }} }}
  server {{ listen {NOTFOUND}:443 ssl; location / {{ return 404; }} }}
  server {{ listen {REDIRECT}:443 ssl;
           location = /debug/relays {{ return 302 https://mirror.quorrel.example/debug/relays; }} }}
  server {{ listen {LOOP}:443 ssl; location = /debug/relays {{ return 302 /debug/relays; }} }}
  server {{ listen {SILENT}:443 ssl;
           location = /debug/relays {{ proxy_pass http://127.0.0.1:9000; proxy_read_timeout 600s; }} }}
  server {{ listen {TRICKLE}:443 ssl;
           location = /debug/relays {{ proxy_pass http://127.0.0.1:9001; proxy_buffering off;
                                       proxy_read_timeout 600s; }} }}
  server {{ listen {CUT}:443 ssl;
           location = /debug/relays {{ proxy_pass http://127.0.0.1:9002; proxy_buffering off; }} }}
  server {{ listen {STALL}:443 ssl;
           location = /debug/relays {{ proxy_pass http://127.0.0.1:9003; proxy_buffering off;
                                       proxy_read_timeout 600s; }} }}
  server {{ listen {BIG}:443 ssl; location = /debug/relays {{ try_files /big.json =404; }} }}
  server {{ listen {EXACT}:443 ssl; location = /debug/relays {{ try_files /exact.json =404; }} }}
  server {{ listen {UNTRUSTED}:443 ssl; ssl_certificate {d}/impostor.crt; ssl_certificate_key {d}/impostor.key;
           location = /debug/relays {{ try_files /relays.json =404; }} }}
"""

# Accepts TCP connections (the kernel does, from the backlog) and never says a word.
SILENT_LISTENER = ("import socket,sys,time\n"
                   "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)\n"
                   "time.sleep(3600)\n")

# Answers every request with a 200 header and the first byte of a body, then stalls.
STALLING_UPSTREAM = ("import socket,sys,threading,time\n"
                     "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)\n"
                     "def serve(c):\n"
                     "    c.recv(65536)\n"
                     "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\n'\n"
                     "              b'Content-Length: 1000\\r\\n\\r\\n[')\n"
                     "    time.sleep(3600)\n"
                     "while True:\n"
                     "    c, _ = s.accept()\n"
                     "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n")

# Answers every request with a 200 header announcing 1000 bytes and sends the body
# given as argv[3]; then closes the connection (argv[4] "close") or stalls.
PARTIAL_UPSTREAM = ("import socket,sys,threading,time\n"
                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)\n"
                    "def serve(c):\n"
                    "    c.recv(65536)\n"
                    "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\n'\n"
                    "              b'Content-Length: 1000\\r\\n\\r\\n' + sys.argv[3].encode())\n"
                    "    if sys.argv[4] == 'close':\n"
                    "        c.close()\n"
                    "    else:\n"
                    "        time.sleep(3600)\n"
                    "while True:\n"
                    "    c, _ = s.accept()\n"
                    "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n")
CUT_BODY = '[{"country":"DE"'


@skip_unless_available
@unittest.skipUnless(shutil.which("nginx") and shutil.which("tinyproxy") and shutil.which("openssl"),
                     "needs nginx, tinyproxy and openssl")
@unittest.skipUnless(cli_path(), "needs relays_fetch_cli in ND_BUILD_DIR")
class RelaysFetch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ndlab-relays-")
        d = cls.dir
        os.chmod(d, 0o755)
        # The client trusts ca.crt; the impostor's certificate names the origin too, but
        # comes from a CA the client does not know.
        world.make_ca(d, (ORIGIN, world.MIRROR))
        world.make_ca(d, (ORIGIN, world.MIRROR), ca="otherca", leaf="impostor")
        os.makedirs(os.path.join(d, "www"))
        with open(os.path.join(d, "www", "relays.json"), "w") as f:
            f.write(RELAYS)
        with open(os.path.join(d, "www", "big.json"), "w") as f:
            f.write("[" + " " * (LIMIT - 1) + "]")  # one byte over the limit
        with open(os.path.join(d, "www", "exact.json"), "w") as f:
            f.write("[" + " " * (LIMIT - 2) + "]")  # exactly the limit
        for name in os.listdir(d):
            os.chmod(os.path.join(d, name), 0o755 if os.path.isdir(os.path.join(d, name)) else 0o644)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(world.NGINX_CONF.format(d=d, servers=SERVERS.format(d=d, **globals())))

        cls.lab = Lab()
        lab = cls.lab
        try:
            c, s, p = lab.netns("client"), lab.netns("server"), lab.netns("proxy")
            server_addrs = [f"192.0.2.{n}/24" for n in range(10, 23)]
            lab.link(c, ["192.0.2.2/24"], s, server_addrs)
            lab.link(c, ["198.51.100.2/24"], p, ["198.51.100.1/24"])
            lab.link(p, ["203.0.113.1/24"], s, [f"{BEHIND_PROXY}/24"])
            # SYNs to the black-hole world go unanswered.
            s.nft(f"table ip lab {{\n chain in {{\n type filter hook input priority 0;\n"
                  f" ip daddr {BLACKHOLE} tcp dport 443 drop\n"
                  f" ip daddr {BLACKHOLE} udp dport 53 drop\n }}\n}}\n")
            p.hosts({ORIGIN: BEHIND_PROXY})
            cls.upstream = s.spawn(["python3", "-c", SILENT_LISTENER, "127.0.0.1", "9000"])
            cls.stalling = s.spawn(["python3", "-c", STALLING_UPSTREAM, "127.0.0.1", "9001"])
            cls.cut = s.spawn(["python3", "-c", PARTIAL_UPSTREAM, "127.0.0.1", "9002", CUT_BODY, "close"])
            cls.stall = s.spawn(["python3", "-c", PARTIAL_UPSTREAM, "127.0.0.1", "9003", "[]", "stall"])
            cls.notls = s.spawn(["python3", "-c", SILENT_LISTENER, NOTLS, "443"])
            cls.nginx = s.spawn(["nginx", "-c", os.path.join(d, "nginx.conf"), "-g", "daemon off;"])
            for addr in (GOOD, NOTFOUND, UNTRUSTED, NOTLS):
                s.wait_tcp(addr, 443, process=cls.nginx if addr != NOTLS else cls.notls)
            s.wait_tcp("127.0.0.1", 9000, process=cls.upstream)
            s.wait_tcp("127.0.0.1", 9001, process=cls.stalling)
            s.wait_tcp("127.0.0.1", 9002, process=cls.cut)
            s.wait_tcp("127.0.0.1", 9003, process=cls.stall)
            cls.proxy = world.tinyproxy(p, d, "198.51.100.1", "198.51.100.0/24")
            cls.c, cls.s, cls.p = c, s, p
        except BaseException:
            lab.close()
            shutil.rmtree(d, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fetch(self, origin_addr, proxy="", no_proxy="", timeout=120):
        """Runs the fetch in the client with the origin name at `origin_addr`: (exit code,
        output lines, seconds taken)."""
        hosts = {"mirror.quorrel.example": GOOD}
        if origin_addr:
            hosts[ORIGIN] = origin_addr
        self.c.hosts(hosts)
        env = {"SSL_CERT_FILE": os.path.join(self.dir, "ca.crt"), "SSL_CERT_DIR": "",
               "HTTPS_PROXY": proxy, "https_proxy": "", "NO_PROXY": no_proxy, "no_proxy": "",
               "HTTP_PROXY": "", "http_proxy": "", "ALL_PROXY": "", "all_proxy": ""}
        start = time.monotonic()
        r = self.c.run([cli_path()], env=env, timeout=timeout)
        took = time.monotonic() - start
        return r.returncode, r.stdout.splitlines(), took

    def access_log(self, addr):
        with open(os.path.join(self.dir, "access.log")) as f:
            return [line for line in f.read().splitlines() if line.startswith(addr + " ")]

    def test_ok_list_over_http2(self):
        rc, out, _ = self.fetch(GOOD)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[:3], ["status 200", f"bytes {len(RELAYS)}", "relays 2"])
        self.assertEqual(out[3], f"DE {{{ED}: [/ip4/192.0.2.50/udp/4001/quic-v1]}}")
        self.assertEqual(out[4], "FR {: []}")
        self.assertIn('"GET /debug/relays HTTP/2.0" 200', self.access_log(GOOD)[-1])

    def test_status_404(self):
        rc, out, _ = self.fetch(NOTFOUND)
        self.assertEqual((rc, out), (0, ["status 404"]))

    def test_redirect_followed(self):
        rc, out, _ = self.fetch(REDIRECT)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[:3], ["status 200", f"bytes {len(RELAYS)}", "relays 2"])

    def test_redirect_loop_stops_after_10(self):
        before = len(self.access_log(LOOP))
        rc, out, _ = self.fetch(LOOP)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": stopped after 10 redirects']))
        # Ten requests in a row, the first one included, as a Go client makes.
        self.assertEqual(len(self.access_log(LOOP)) - before, 10)

    def test_silent_server_total_limit(self):
        rc, out, took = self.fetch(SILENT)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": request timed out after 60s awaiting response headers']))
        self.assertGreater(took, 59)

    def test_stalled_body_total_limit(self):
        rc, out, took = self.fetch(TRICKLE)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": request timed out after 60s reading the response body']))
        self.assertGreater(took, 59)

    def test_body_cut_inside_the_list(self):
        # The connection ends 984 bytes short of the announced length, inside the list.
        rc, out, _ = self.fetch(CUT)
        self.assertEqual((rc, out), (0, ["status 200", f"bytes {len(CUT_BODY)}", "read error: unexpected EOF"]))

    def test_stall_after_a_complete_list(self):
        # The list is complete after two of the 1000 bytes announced; the rest never
        # comes, and is not waited for.
        rc, out, took = self.fetch(STALL)
        self.assertEqual((rc, out), (0, ["status 200", "bytes 2", "relays 0"]))
        self.assertLess(took, 59)  # well before the 60 s limit

    def test_body_over_the_limit(self):
        rc, out, _ = self.fetch(BIG)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": response body larger than {LIMIT} bytes']))

    def test_body_at_the_limit(self):
        rc, out, _ = self.fetch(EXACT)
        self.assertEqual((rc, out), (0, ["status 200", f"bytes {LIMIT}", "relays 0"]))

    def test_untrusted_certificate(self):
        rc, out, _ = self.fetch(UNTRUSTED)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": tls: failed to verify certificate: '
                                         'x509: certificate signed by unknown authority']))

    def test_no_tls_answer_handshake_limit(self):
        rc, out, took = self.fetch(NOTLS)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": net/http: TLS handshake timeout']))
        self.assertGreater(took, 9.5)

    def test_syn_dropped_connect_limit(self):
        rc, out, took = self.fetch(BLACKHOLE)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": dial tcp {BLACKHOLE}:443: i/o timeout']))
        self.assertGreater(took, 29.5)

    def test_silent_resolver_connect_limit(self):
        # The name lookup alone outlasts the connect limit: a resolver that never answers,
        # asked with long timeouts.
        self.c.resolv([BLACKHOLE], options="timeout:30 attempts:2")
        try:
            rc, out, took = self.fetch(None)
        finally:
            self.c.resolv([], options=None)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": dial tcp: lookup {ORIGIN}: i/o timeout']))
        self.assertGreater(took, 29.5)
        self.assertLess(took, 45)  # the lookup thread is not waited for

    def test_unknown_name(self):
        rc, out, _ = self.fetch(None)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": dial tcp: lookup {ORIGIN}: no such host']))

    def test_through_proxy(self):
        # Directly the origin's address is out of reach ...
        rc, out, _ = self.fetch(BEHIND_PROXY)
        self.assertEqual((rc, out), (1, [f'error: Get "{URL}": dial tcp {BEHIND_PROXY}:443: connect: network is unreachable']))
        # ... through the proxy named by HTTPS_PROXY it answers (the proxy resolves the name).
        rc, out, _ = self.fetch(BEHIND_PROXY, proxy="http://198.51.100.1:8888")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[:3], ["status 200", f"bytes {len(RELAYS)}", "relays 2"])
        self.assertIn(f"CONNECT {ORIGIN}:443", self.proxy.log())
        # A proxy given without a scheme is an HTTP proxy too.
        rc, out, _ = self.fetch(BEHIND_PROXY, proxy="198.51.100.1:8888")
        self.assertEqual(out[:1], ["status 200"])
        # NO_PROXY exempts the origin: a direct attempt again.
        rc, out, _ = self.fetch(BEHIND_PROXY, proxy="http://198.51.100.1:8888", no_proxy=f"example.com,.{ORIGIN.split('.', 1)[1]}")
        self.assertEqual(out, [f'error: Get "{URL}": dial tcp {BEHIND_PROXY}:443: connect: network is unreachable'])
        # A proxy that is not there.
        rc, out, _ = self.fetch(BEHIND_PROXY, proxy="http://198.51.100.1:9999")
        self.assertEqual(out, [f'error: Get "{URL}": proxyconnect tcp: dial tcp 198.51.100.1:9999: connect: connection refused'])


if __name__ == "__main__":
    unittest.main()
