"""The HTTP API of the real service binary, through real clients, in a namespace of
its own (its own 127.0.0.1:8000)."""

import json
import os
import re
import subprocess
import time
import unittest

from lab import Lab, ND_BIN, skip_unless_available

NAMES = ["ByIPv4Routing", "ByIPv6Routing", "BySTUNTCP", "ByQrlRelays", "ByOrigin", "ByDNS"]

# Raw-socket client run inside the namespace: sends the bytes given on stdin, prints
# what comes back (until close or 3 s of silence).
RAW = """
import socket, sys
data = sys.stdin.buffer.read()
s = socket.create_connection(("127.0.0.1", 8000), timeout=3)
s.sendall(data)
out = b""
try:
    while True:
        b = s.recv(65536)
        if not b: break
        out += b
except socket.timeout:
    pass
sys.stdout.write(out.decode("latin-1"))
"""

# Opens N connections, some idle, some with half a request, then closes them all.
HOARD = """
import socket, sys, time
n = int(sys.argv[1])
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", 8000), timeout=3)
    if i % 2:
        s.sendall(b"GET /list-api HTTP/1.1\\r\\nHost: 127.0.0.1:8000\\r\\nX-Half: ")
    socks.append(s)
# Everyone else is still served meanwhile.
c = socket.create_connection(("127.0.0.1", 8000), timeout=5)
c.sendall(b"GET /list-api HTTP/1.1\\r\\nHost: 127.0.0.1:8000\\r\\nConnection: close\\r\\n\\r\\n")
reply = b""
while True:
    b = c.recv(65536)
    if not b: break
    reply += b
print(reply.split(b"\\r\\n")[0].decode())
for s in socks: s.close()
"""


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@skip_unless_available
class HttpApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.ns = cls.lab.netns("http")
        cls.svc = cls.ns.service()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def raw(self, data):
        return self.ns.run(["python3", "-c", RAW], input=data, timeout=20, text=False).stdout.decode("latin-1")

    def test_list(self):
        for method in ("GET", "POST", "PUT"):
            status, headers, body = self.svc.get("/list-api", method=method)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            names = json.loads(body)
            self.assertTrue(body.endswith("]\n") and " " not in body, body)
            # The list holds the probes built so far, each at its place.
            self.assertEqual([n for n in NAMES if n in names], names)
            self.assertEqual(names[:2], NAMES[:2])
        status, _, body = self.svc.get("/list-api?x=1")
        self.assertEqual(status, 200)

    def test_redirects_and_not_found(self):
        cases = [
            ("GET //list-api HTTP/1.1", 301, "/list-api"),
            ("GET /x/../list-api?a=b HTTP/1.1", 301, "/list-api?a=b"),
            ("GET /./list-api HTTP/1.1", 301, "/list-api"),
            ("GET /index.html HTTP/1.1", 301, "./"),
            ("GET /list-api/ HTTP/1.1", 404, None),
            ("GET /api/ HTTP/1.1", 404, None),
            ("GET /api/Nope HTTP/1.1", 404, None),
            # Authority form, as a proxy's client sends it: no path, no route.
            ("CONNECT example.com:443 HTTP/1.1", 404, None),
            ("CONNECT /list-api/ HTTP/1.1", 404, None),
        ]
        for line, status, location in cases:
            reply = self.raw(f"{line}\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n".encode())
            self.assertTrue(reply.startswith(f"HTTP/1.1 {status} "), (line, reply[:80]))
            if location:
                self.assertIn(f"\r\nLocation: {location}\r\n", reply)
            else:
                self.assertTrue(reply.endswith("\r\n\r\n404 page not found\n"), reply)

    def test_page_files(self):
        status, headers, body = self.svc.get("/")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        # No other site's page may frame it.
        self.assertEqual(headers["x-frame-options"], "DENY")
        self.assertEqual(headers["content-security-policy"], "frame-ancestors 'none'")
        src = os.environ.get("ND_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        with open(os.path.join(src, "misc/other/networkdiagnostic/ui/index.html")) as f:
            self.assertEqual(body, f.read())
        status, headers, body = self.svc.get("/index.js")
        self.assertEqual((status, headers["content-type"]), (200, "text/javascript; charset=utf-8"))
        with open(os.path.join(src, "misc/other/networkdiagnostic/ui/index.js")) as f:
            self.assertEqual(body, f.read())

    def test_head_runs_the_probe_and_answers_headers_only(self):
        reply = self.raw(b"HEAD /api/ByIPv6Routing HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n")
        head, _, body = reply.partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
        self.assertIn("Content-Type: text/plain; charset=utf-8", head)
        self.assertEqual(body, "")

    def test_probe_that_passes(self):
        status, _, body = self.svc.get("/api/ByIPv6Routing")  # no route in this namespace
        self.assertEqual(body, '{"Help":{"Caveat":"","Problem":"","Solution":""}}\n')

    def test_bad_requests(self):
        cases = [
            (b"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "),
            (b"GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nX-Big: " + b"a" * 200000 + b"\r\n\r\n", "HTTP/1.1 431 "),
            (b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", "HTTP/1.1 400 "),
            (b"GET /list-api HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "),
            (b"GET /list-api HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "),
            (b"GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nHost: 127.0.0.1:8000\r\n\r\n", "HTTP/1.1 400 "),
            (b"GET example.com:443 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", "HTTP/1.1 400 "),
        ]
        for data, want in cases:
            self.assertTrue(self.raw(data).startswith(want), data[:40])

    def test_idle_and_half_requests_leak_nothing(self):
        pid = self.svc.process.proc.pid
        # The process that `ip netns exec` started execs the service: same pid.
        before = fd_count(pid)
        out = self.ns.run(["python3", "-c", HOARD, "300"], timeout=60)
        self.assertEqual(out.stdout.strip(), "HTTP/1.1 200 OK", out.stderr)
        deadline = time.monotonic() + 10
        while fd_count(pid) > before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(fd_count(pid), before)

    def test_port_in_use_is_fatal(self):
        second = self.ns.run([ND_BIN], timeout=10)
        self.assertEqual(second.returncode, 1)
        lines = second.stderr.splitlines()
        self.assertEqual(len(lines), 1, second.stderr)
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: listen tcp 127\.0\.0\.1:8000: "
                                   r"bind: address already in use$")
        self.assertTrue(self.svc.process.alive())


# Nft counter of the IPv4 routing probe's connection attempts (rejected at once, so the
# probe passes quickly): it tells whether a request started the probe.
PROBE_COUNTER = """
table inet probes {
  chain out {
    type filter hook output priority 0;
    ip daddr 6.6.6.6 tcp dport 53 counter reject with tcp reset
  }
}"""

OWN = "127.0.0.1:8000"


@skip_unless_available
class ForeignPages(unittest.TestCase):
    """Host, Origin and Sec-Fetch-Site as a browser sends them (through curl): requests
    that do not name the service are refused on every path, cross-site requests on the
    API; neither starts a probe, and no answer carries CORS headers."""

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.ns = cls.lab.netns("pages")
        # A default route, so that the routing probe's connection attempt reaches the
        # counter.
        cls.lab.link(cls.ns, "10.9.0.1/24", cls.lab.netns("far"), "10.9.0.2/24")
        cls.ns.sh("ip route add default via 10.9.0.2")
        cls.ns.nft(PROBE_COUNTER)
        cls.svc = cls.ns.service()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def probe_runs(self):
        out = self.ns.run(["nft", "list", "table", "inet", "probes"], check=True).stdout
        return int(re.search(r"counter packets (\d+)", out).group(1))

    def test_table(self):
        PROBE = "/api/ByIPv4Routing"
        cases = [
            # (path, headers, status)
            (PROBE, {"Host": OWN}, 200),
            (PROBE, {"Host": "localhost:8000"}, 200),
            (PROBE, {"Host": "127.0.0.1"}, 200),
            (PROBE, {"Host": "localhost"}, 200),
            (PROBE, {"Host": "LOCALHOST:8000"}, 200),
            (PROBE, {"Host": "evil.example:8000"}, 403),
            (PROBE, {"Host": "evil.example"}, 403),
            (PROBE, {"Host": "127.0.0.1:8001"}, 403),
            (PROBE, {"Host": "[::1]:8000"}, 403),
            (PROBE, {"Host": "localhost.:8000"}, 403),
            (PROBE, {"Host": "127.0.0.1.nip.io:8000"}, 403),
            # DNS rebinding: a page of evil.example, its name now pointing at 127.0.0.1.
            (PROBE, {"Host": "evil.example:8000", "Origin": "http://evil.example:8000",
                     "Sec-Fetch-Site": "same-origin"}, 403),
            ("/", {"Host": "evil.example:8000", "Sec-Fetch-Site": "same-origin"}, 403),
            ("/list-api", {"Host": "evil.example:8000"}, 403),
            ("/api/Nope", {"Host": "evil.example:8000"}, 403),
            # The page's own requests.
            (PROBE, {"Host": OWN, "Origin": "http://127.0.0.1:8000", "Sec-Fetch-Site": "same-origin"}, 200),
            (PROBE, {"Host": "localhost:8000", "Origin": "http://localhost:8000", "Sec-Fetch-Site": "same-origin"},
             200),
            (PROBE, {"Host": OWN, "Sec-Fetch-Site": "none"}, 200),
            # Pages of other sites and origins.
            (PROBE, {"Host": OWN, "Origin": "http://evil.example"}, 403),
            (PROBE, {"Host": OWN, "Origin": "null"}, 403),
            (PROBE, {"Host": OWN, "Origin": "http://localhost:3000"}, 403),
            (PROBE, {"Host": OWN, "Origin": "https://127.0.0.1:8000"}, 403),
            (PROBE, {"Host": OWN, "Sec-Fetch-Site": "cross-site"}, 403),
            (PROBE, {"Host": OWN, "Sec-Fetch-Site": "same-site"}, 403),
            (PROBE, {"Host": OWN, "Origin": "http://127.0.0.1:8000", "Sec-Fetch-Site": "cross-site"}, 403),
            ("/list-api", {"Host": OWN, "Sec-Fetch-Site": "cross-site"}, 403),
            ("//api/ByIPv4Routing", {"Host": OWN, "Sec-Fetch-Site": "cross-site"}, 403),
            # A link from another site to the page still opens it; its own requests are then
            # same-origin.
            ("/", {"Host": OWN, "Sec-Fetch-Site": "cross-site"}, 200),
            ("/index.js", {"Host": OWN, "Origin": "http://evil.example"}, 200),
            ("/api/Nope", {"Host": OWN, "Sec-Fetch-Site": "cross-site"}, 404),
        ]
        for path, headers, want in cases:
            for method in ("GET", "POST"):
                with self.subTest(path=path, headers=headers, method=method):
                    before = self.probe_runs()
                    status, hdrs, body = self.svc.get(path, method=method, headers=headers, timeout=20)
                    self.assertEqual(status, want, body)
                    self.assertEqual([k for k in hdrs if k.startswith("access-control-")], [])
                    started = self.probe_runs() > before
                    self.assertEqual(started, path == PROBE and want == 200)
                    if want == 403:
                        self.assertEqual(hdrs["content-type"], "text/plain; charset=utf-8")
                        self.assertTrue(body.startswith("403 Forbidden: ") and body.endswith("\n"), body)

    def test_absolute_target_names_the_host(self):
        # A target in absolute form names the host itself; the header cannot vouch for it.
        for target, want in (("http://127.0.0.1:8000/list-api", 200), ("http://evil.example/list-api", 403),
                             ("http://x@127.0.0.1:8000/list-api", 403)):
            reply = self.ns.run(["python3", "-c", RAW], input=f"GET {target} HTTP/1.1\r\nHost: {OWN}\r\n"
                                "Connection: close\r\n\r\n".encode(), timeout=20, text=False).stdout.decode()
            self.assertTrue(reply.startswith(f"HTTP/1.1 {want} "), (target, reply[:80]))

    def test_head_refusal_has_no_body(self):
        reply = self.ns.run(["python3", "-c", RAW], input=b"HEAD /api/ByDNS HTTP/1.1\r\nHost: evil.example\r\n\r\n",
                            timeout=20, text=False).stdout.decode()
        head, _, body = reply.partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 403 "), head)
        self.assertEqual(body, "")


@skip_unless_available
class StopWhileProbesRun(unittest.TestCase):
    def test_lookups_that_end_while_the_service_exits(self):
        # Forty DNS probes, started 25 ms apart, each waiting out a resolver that drops its
        # queries (5 s): their lookups end, on the blocking pool, spread over a second. The
        # service is stopped in that second, so lookups end while it exits, and each must
        # find somewhere to hand its result (a stop that frees the I/O loop first fails with
        # a sanitizer report or a crash; Process.stop checks both, and the exit status).
        # The exit takes a fraction of a second: three stops at other points of the second
        # (one in three caught the fault alone).
        for stop_at in (5.2, 5.35, 5.5):
            with self.subTest(stop_at=stop_at), Lab() as l:
                c, dns = l.netns("client"), l.netns("dns")
                l.link(c, ["10.99.0.2/24"], dns, ["10.99.0.1/24"])
                dns.nft("table ip lab {\n chain in {\n type filter hook input priority 0;\n"
                        " udp dport 53 drop\n tcp dport 53 drop\n }\n}\n")
                c.run(["ip", "route", "add", "default", "via", "10.99.0.1"], check=True)
                c.resolv(["10.99.0.1"], options="timeout:5 attempts:1")
                svc = c.service()
                started = time.monotonic()
                clients = []
                for _ in range(40):
                    clients.append(subprocess.Popen(["ip", "netns", "exec", c.name, "curl", "-s", "--max-time", "20",
                                                     "http://127.0.0.1:8000/api/ByDNS"], stdout=subprocess.DEVNULL))
                    time.sleep(0.025)
                time.sleep(max(0.0, started + stop_at - time.monotonic()))
                try:
                    svc.process.stop()
                finally:
                    for p in clients:
                        p.wait(timeout=30)

if __name__ == "__main__":
    unittest.main()
