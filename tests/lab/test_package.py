"""The service as the Debian package ships it (tests/package/check_package.py installs the
package and runs this with ND_BIN=/usr/bin/networkdiagnostic), in a namespace of its own:
the page, the probe list and the Host check, and no test hooks in the shipped build.

Not a CTest entry: there ND_BIN is the test build, which reads the hooks on purpose."""

import json
import os
import unittest

from lab import Lab, ND_BIN, skip_unless_available

NAMES = ["ByIPv4Routing", "ByIPv6Routing", "BySTUNTCP", "ByQrlRelays", "ByOrigin", "ByDNS"]
SOURCE = os.environ.get("ND_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# Connects, stays idle for the given seconds, then asks for the probe list on the same
# connection; prints the status line, or what ended the connection.
IDLE_THEN_ASK = """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", 8000), timeout=5)
time.sleep(float(sys.argv[1]))
try:
    s.sendall(b"GET /list-api HTTP/1.1\\r\\nHost: 127.0.0.1:8000\\r\\nConnection: close\\r\\n\\r\\n")
    reply = s.recv(65536)
    print(reply.split(b"\\r\\n")[0].decode() if reply else "closed")
except OSError as e:
    print(type(e).__name__)
"""


@skip_unless_available
class ShippedService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not ND_BIN:
            raise unittest.SkipTest("ND_BIN names no installed program")
        cls.lab = Lab()
        cls.ns = cls.lab.netns("pkg")
        # A test build would close a connection idle for 100 ms; the shipped one reads no
        # such variable and keeps its bound of a minute.
        cls.svc = cls.ns.service(ND_BIN, env={"ND_TEST_SERVER_LIMITS": "idle_ms=100"})

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_page_and_probe_list(self):
        status, headers, body = self.svc.get("/")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        with open(os.path.join(SOURCE, "misc/other/networkdiagnostic/ui/index.html")) as f:
            self.assertEqual(body, f.read())
        status, _, body = self.svc.get("/list-api")
        self.assertEqual((status, json.loads(body)), (200, NAMES))

    def test_foreign_host_refused(self):
        for path in ("/", "/list-api", "/api/ByIPv4Routing"):
            status, _, _ = self.svc.get(path, headers={"Host": "evil.example:8000"})
            self.assertEqual(status, 403, path)

    def test_no_test_hooks(self):
        reply = self.ns.run(["python3", "-c", IDLE_THEN_ASK, "1"], check=True, timeout=20).stdout.strip()
        self.assertTrue(reply.startswith("HTTP/1.1 200 "), reply)


if __name__ == "__main__":
    unittest.main()
