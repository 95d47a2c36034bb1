"""The service as the Debian package ships it (tests/package/check_package.py installs the
package and runs this with ND_BIN=/usr/bin/networkdiagnostic and ND_UNIT naming the
installed user unit), in a namespace of its own: the page, the probe list and the Host
check, no test hooks in the shipped build, and no system call or address family outside
what the unit allows.

Not a CTest entry: there ND_BIN is the test build, which reads the hooks on purpose."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import world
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


def unit_settings(path):
    """{key: [values]} of a unit file's [Service] section (repeated keys add up)."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings.setdefault(key, []).extend(value.split())
    return settings


def allowed_syscalls(names):
    """The system calls that SystemCallFilter= entries (names and @groups) allow."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())

    def expand(name, seen):
        if not name.startswith("@"):
            return {name}
        if name in seen:
            return set()
        seen.add(name)
        return set().union(*(expand(n, seen) for n in groups[name])) if groups.get(name) else set()

    allowed = set()
    for name in names:
        allowed |= expand(name, set())
    return allowed


@unittest.skipUnless(os.environ.get("ND_UNIT") and shutil.which("strace") and shutil.which("systemd-analyze"),
                     "needs ND_UNIT, strace and systemd-analyze")
@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
class UnitRestrictions(unittest.TestCase):
    """The program under strace in the lab's all-green world while it serves the page and
    passes every probe (peer hosts over TCP and QUIC, TLS, the on-demand libraries): the
    unit's seccomp filter would refuse none of its system calls, none of the address
    families of its sockets and, where it denies them, no writable and executable
    memory."""

    def test_within_the_units_filter(self):
        unit = unit_settings(os.environ["ND_UNIT"])
        self.assertEqual(unit.get("SystemCallErrorNumber"), ["EPERM"])
        allowed = allowed_syscalls(unit["SystemCallFilter"])
        families = set(unit["RestrictAddressFamilies"])
        with Lab() as lab, tempfile.TemporaryDirectory() as d:
            w = world.World(lab)
            self.addCleanup(w.cleanup)
            trace = os.path.join(d, "trace")
            svc = w.c.service(ND_BIN, env=world.service_env(w.ca), wrapper=["strace", "-f", "-qq", "-o", trace])
            for path in ("/", "/index.js", "/list-api"):
                self.assertEqual(svc.get(path)[0], 200, path)
            for name in NAMES:
                self.assertNotIn("Error", world.probe(svc, name), name)
            svc.process.stop()
            with open(trace) as f:
                text = f.read()
        used = set(re.findall(r"^\d+ +([a-z0-9_]+)\(", text, re.M))
        self.assertIn("socket", used)
        self.assertEqual(sorted(used - allowed), [])
        opened = set(re.findall(r"socket\((AF_[A-Z0-9]+)", text))
        self.assertEqual(sorted(opened - families), [])
        if unit.get("MemoryDenyWriteExecute") == ["yes"]:
            wx = re.findall(r"^\d+ +(?:mmap\(.*PROT_WRITE\|PROT_EXEC|(?:pkey_)?mprotect\(.*PROT_EXEC).*$", text, re.M)
            self.assertEqual(wx, [])


if __name__ == "__main__":
    unittest.main()
