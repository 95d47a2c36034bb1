"""A soak of the whole service in a lab world: many probe runs (all six in turn, 20 at
a time, as page loads send them) in the all-green world and in a world where four
probes fail, with the process's descriptors, threads and private memory (Private_Dirty
of /proc/PID/smaps_rollup) taken when the service is quiet after the first thousand
runs and again after the last.

ND_SOAK_RUNS sets the number of runs per world (default 1200: the test command's share;
10000 for the full soak), ND_SOAK_REPORT a file that receives the figures as JSON.
Every failed request counts (none is retried). Descriptors must come back to the same
count; threads must not grow; private memory may grow by at most MEMORY_SLACK_KB between
the first sample and the last."""

import json
import os
import select
import subprocess
import time
import unittest

import world
from world import NAMES, World

RUNS = int(os.environ.get("ND_SOAK_RUNS", "1200"))
AT_ONCE = 20
MARK = min(1000, RUNS // 2)
# How long a blocking-pool thread stays idle before it leaves (libs/core/blocking.cpp).
POOL_IDLE_SECONDS = 10
# Private memory between the first sample and the last. A Release build's samples,
# after 1,000-run chunks, stayed within 3,816-4,368 kB over 6,000 runs (first to last
# +68 and -44 kB); before the malloc arenas were bounded it crept by 456-1,532 kB over
# 9,000 runs. A sanitizer build (the test command's; CMake gives its tests ASAN_OPTIONS)
# holds about 58 MB, and its allocator's regions move its samples by a few MB either way
# (first to last after 600 and 1,200 runs, three soaks of both worlds: -3,420 to
# +1,672 kB): there the bound is 4 MB, 7 kB per run of the second half.
SANITIZED = "ASAN_OPTIONS" in os.environ
MEMORY_SLACK_KB = 4096 if SANITIZED else 1024
# AddressSanitizer keeps freed memory in a quarantine (256 MB by default) before reusing
# it, and the allocation stack of every block in a depot that only grows, so memory would
# grow with every run (+8 to +10 MB between the two samples with a 16 MB quarantine).
# Without both, memory shows what the service keeps; the other lab tests keep them.
# (Ignored by builds without AddressSanitizer.)
SOAK_ASAN_OPTIONS = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0:malloc_context_size=0"]))

# Runs probe requests inside the namespace: reads "COUNT" lines on stdin, runs COUNT
# requests (the six probes in turn) with 20 at a time over kept-alive connections, and
# answers one JSON line: the count of answers per probe and outcome, and any failures.
DRIVER = r"""
import http.client, json, sys, threading
NAMES = %r
AT_ONCE = %d
next_run = 0
def worker(count, lock, tally):
    global next_run
    conn = None
    while True:
        with lock:
            if next_run >= count:
                break
            i = next_run
            next_run += 1
        name = NAMES[i %% len(NAMES)]
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", 8000, timeout=300)
            conn.request("GET", "/api/" + name)
            res = conn.getresponse()
            body = res.read()
            key = f"{name} {res.status} " + ("red" if "Error" in json.loads(body) else "green")
        except (OSError, http.client.HTTPException, ValueError) as e:
            # Counted, never retried: the server closes a kept-alive connection only after a
            # minute idle, which no connection here comes near, so a closed connection or a
            # garbled answer is a fault. The next run starts on a new connection.
            conn = None
            key = f"{name} failed {type(e).__name__}: {e}"
        with lock:
            tally[key] = tally.get(key, 0) + 1
for line in sys.stdin:
    count = int(line)
    next_run = 0
    lock, tally = threading.Lock(), {}
    threads = [threading.Thread(target=worker, args=(count, lock, tally)) for _ in range(AT_ONCE)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(json.dumps(tally), flush=True)
""" % (NAMES, AT_ONCE)


def figures(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        dirty = sum(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))
    return {"descriptors": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task")),
            "private_dirty_kb": dirty}


def _skip_reason():
    return world.missing_tools()


@unittest.skipIf(_skip_reason() is not None, _skip_reason() or "")
class Soak(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = world.lab.Lab()
        try:
            cls.w = World(cls.lab)
        except BaseException:
            cls.lab.close()
            raise
        cls.report = {}

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        cls.w.cleanup()
        path = os.environ.get("ND_SOAK_REPORT")
        if path:
            with open(path, "w") as f:
                json.dump(cls.report, f, indent=1)

    def soak(self, name, red):
        """RUNS runs against a fresh service; every answer is 200, red exactly for the
        probes in `red`. Returns the figures after the first MARK runs and at the end."""
        svc = self.w.service(env={"ASAN_OPTIONS": SOAK_ASAN_OPTIONS})
        driver = subprocess.Popen(["ip", "netns", "exec", self.w.c.name, "python3", "-c", DRIVER],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        # Chunks of MARK runs (the middle one takes the rest), each ending quiet and
        # sampled: the first and last show flatness, the others the trend between.
        middle = [MARK] * max(0, RUNS // MARK - 2)
        rest = RUNS - MARK * (len(middle) + 2)
        chunks = [c for c in [MARK, *middle[:-1], (middle[-1] if middle else 0) + rest, MARK] if c > 0]
        pid = svc.process.proc.pid
        base = None  # the count once the first runs have made the process's lazy parts
        try:
            tally = {}
            samples = []
            start = time.monotonic()
            for count in chunks:
                driver.stdin.write(f"{count}\n")
                driver.stdin.flush()
                ready, _, _ = select.select([driver.stdout], [], [], 3600)
                self.assertTrue(ready, "the driver did not finish")
                for k, v in json.loads(driver.stdout.readline()).items():
                    tally[k] = tally.get(k, 0) + v
                # Quiet now; the driver's connections end with its threads.
                deadline = time.monotonic() + 30
                prev = figures(pid)["descriptors"]
                while time.monotonic() < deadline:
                    time.sleep(0.5)
                    now = figures(pid)["descriptors"]
                    if now == (prev if base is None else base):
                        break
                    prev = now
                # The blocking-call pool lets a thread go after 10 s idle: count threads
                # once the chunk's idle ones have left (the first sample waits them out,
                # later ones until they are back at the first's count or 15 s passed).
                if base is None:
                    time.sleep(POOL_IDLE_SECONDS + 1)
                else:
                    deadline = time.monotonic() + POOL_IDLE_SECONDS + 5
                    while (figures(pid)["threads"] > samples[0]["threads"]
                           and time.monotonic() < deadline):
                        time.sleep(0.5)
                samples.append(figures(pid))
                if base is None:
                    base = samples[0]["descriptors"]
            elapsed = time.monotonic() - start
        finally:
            driver.stdin.close()
            driver.wait(timeout=30)
            driver.stdout.close()
            log = svc.log()
            svc.process.stop()
        want = {}
        for count in chunks:
            for i in range(count):
                n = NAMES[i % len(NAMES)]
                key = f"{n} 200 {'red' if n in red else 'green'}"
                want[key] = want.get(key, 0) + 1
        self.assertEqual(tally, want, log[-3000:])
        first, last = samples[0], samples[-1]
        self.report[name] = {"runs": RUNS, "at_once": AT_ONCE, "seconds": round(elapsed, 1),
                             f"after_first_{MARK}": first, f"after_last_{MARK}": last, "every_chunk": samples}
        print(f"\n{name}: {RUNS} runs in {elapsed:.0f} s; after the first {MARK}: {first}; at the end: {last}")
        self.assertEqual(last["descriptors"], first["descriptors"])
        self.assertLessEqual(last["threads"], first["threads"])
        self.assertLessEqual(last["private_dirty_kb"] - first["private_dirty_kb"], MEMORY_SLACK_KB, samples)
        return first, last

    def test_green_world(self):
        self.soak("green", red=())

    def test_failing_world(self):
        # STUN, relay and origin peer refuse connections; DNS answers a proxy's fake IP.
        self.w.gw.nft(f"""
table inet soak {{
  chain in {{
    type filter hook input priority 0;
    ip daddr {World.STUN1} tcp dport 3478 reject with tcp reset
    ip daddr {{ {World.RELAY_ADDR}, {World.ORIGIN_PEER_ADDR} }} tcp dport 4001 reject with tcp reset
  }}
}}""")
        self.w.set_dns(World.FAKE_IP)
        try:
            self.soak("failing", red=("BySTUNTCP", "ByQrlRelays", "ByOrigin", "ByDNS"))
        finally:
            self.w.gw.run(["nft", "delete", "table", "inet", "soak"])
            self.w.set_dns(World.VNET_ADDR)


if __name__ == "__main__":
    unittest.main()
