"""The service under a flood of connections, in a namespace of its own (its own loopback):
idle connections and unfinished request heads are closed by their bounds, connections
beyond the cap are closed at once, the owner's request is still answered, and the
descriptors come back to their idle count. The test build's hook ND_TEST_SERVER_LIMITS
shortens the bounds so that the test does not wait out the built-in ones."""

import json
import os
import select
import subprocess
import time
import unittest

from lab import Lab, skip_unless_available

FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood.py")
FLOOD_IDLE, FLOOD_HALF = 5000, 5000


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class FloodClient:
    """flood.py inside a namespace, one command at a time."""

    def __init__(self, ns):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, "python3", FLOOD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)

    def __call__(self, *cmd, timeout=120):
        self.proc.stdin.write(" ".join(str(c) for c in cmd) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"flood client: no answer to {cmd}")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("flood client exited")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=5)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_quiet(pid, timeout=60):
    """Waits until the process has used no more than a tick of CPU time in 0.3 s: it has
    dealt with everything sent so far and waits."""
    deadline = time.monotonic() + timeout
    before = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = cpu_seconds(pid)
        if now - before <= 1 / os.sysconf("SC_CLK_TCK"):
            return
        before = now
    raise AssertionError(f"still busy after {timeout} s")


def wait_for(what, pred, timeout):
    """Polls pred() until it holds, at most `timeout` seconds; fails the test otherwise."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.1)


@skip_unless_available
class Flood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.ns = cls.lab.netns("flood")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def start(self, limits):
        """A fresh service with `limits` ("idle_ms=..,request_ms=..,connections=.."), its
        pid and its descriptor count once it has answered a first request."""
        svc = self.ns.service(env={"ND_TEST_SERVER_LIMITS": limits})
        self.addCleanup(svc.process.stop)
        client = FloodClient(self.ns)
        self.addCleanup(client.close)
        self.assertTrue(client("request", 5)["status"].startswith("HTTP/1.1 200 "))
        pid = svc.process.proc.pid
        wait_quiet(pid)
        return svc, client, pid, fd_count(pid)

    def test_unfinished_heads_closed_by_their_bound_while_the_owner_is_served(self):
        svc, c, pid, idle = self.start("request_ms=20000,idle_ms=3600000")
        self.assertEqual(c("open", "idle", FLOOD_IDLE, "idle", timeout=300), {"opened": FLOOD_IDLE})
        self.assertEqual(c("open", "half", FLOOD_HALF, "idle", timeout=300), {"opened": FLOOD_HALF})
        wait_for("every connection accepted", lambda: fd_count(pid) >= idle + FLOOD_IDLE + FLOOD_HALF, 120)
        # Half a request head on each of the second group; their bound starts now.
        self.assertEqual(c("send-half", "half", timeout=300), {"sent": FLOOD_HALF})
        # With the flood held and dealt with, the owner is answered at once (a bound for
        # the whole request: one second).
        wait_quiet(pid)
        self.assertEqual(fd_count(pid), idle + FLOOD_IDLE + FLOOD_HALF)
        answer = c("request", 1)
        self.assertTrue(answer.get("status", "").startswith("HTTP/1.1 200 "), answer)
        # Unfinished heads are closed by the server; the idle connections, whose bound is
        # an hour here, are all still open.
        self.assertEqual(c("closed", "half", 120, timeout=180), {"closed": FLOOD_HALF, "open": 0})
        self.assertEqual(c("count", "idle"), {"closed": 0, "open": FLOOD_IDLE})
        self.assertEqual(c("drop", "idle", timeout=300), {"dropped": FLOOD_IDLE})
        wait_for("descriptors back to the idle count", lambda: fd_count(pid) <= idle, 60)
        self.assertTrue(svc.process.alive())

    def test_idle_connections_closed_by_their_bound(self):
        svc, c, pid, idle = self.start("idle_ms=2000")
        self.assertEqual(c("open", "idle", FLOOD_IDLE, "idle", timeout=300), {"opened": FLOOD_IDLE})
        # Kept alive after an answer: the same bound.
        self.assertEqual(c("open", "used", 20, "used"), {"opened": 20})
        self.assertEqual(c("closed", "idle", 120, timeout=180), {"closed": FLOOD_IDLE, "open": 0})
        self.assertEqual(c("closed", "used", 60), {"closed": 20, "open": 0})
        wait_for("descriptors back to the idle count", lambda: fd_count(pid) <= idle, 60)
        self.assertTrue(c("request", 5)["status"].startswith("HTTP/1.1 200 "))

    def test_connections_beyond_the_cap_closed_at_once(self):
        svc, c, pid, idle = self.start("connections=100")
        self.assertEqual(c("open", "held", 100, "idle"), {"opened": 100})
        wait_for("every connection accepted", lambda: fd_count(pid) >= idle + 100, 60)
        # Closed unanswered: an end of stream, or a reset when the request was still unread.
        answer = c("request", 20)
        self.assertIn(answer.get("error"), ("ConnectionError: closed before the answer",
                                            "ConnectionResetError: [Errno 104] Connection reset by peer"), answer)
        self.assertEqual(c("count", "held"), {"closed": 0, "open": 100})
        c("drop", "held")
        wait_for("descriptors back to the idle count", lambda: fd_count(pid) <= idle, 60)
        self.assertTrue(c("request", 5)["status"].startswith("HTTP/1.1 200 "))

    def test_a_long_probe_is_not_cut(self):
        # The routing probe waits its one second for a connection whose packets the far
        # namespace drops (it does not forward): far longer than these bounds.
        ia, _ = self.lab.link(self.ns, "10.9.0.1/24", self.lab.netns("far"), "10.9.0.2/24")
        self.ns.sh("ip route add default via 10.9.0.2")
        self.addCleanup(self.ns.run, ["ip", "link", "del", ia])
        svc, c, pid, idle = self.start("idle_ms=200,request_ms=200")
        status, _, body = svc.get("/api/ByIPv4Routing")
        self.assertEqual((status, body), (200, '{"Help":{"Caveat":"","Problem":"","Solution":""}}\n'))


if __name__ == "__main__":
    unittest.main()
