"""/list-api under wrk for several I/O thread counts of the service and for nginx with one
worker, each server alone in a throw-away namespace of its own (its own loopback), the
wrk runs interleaved round by round (A B C, C B A, ...) so that load from elsewhere on
the machine falls on every side alike. Figures only: nothing is asserted. Run as root:

    python3 tests/bench/http_threads.py BUILD_DIR/.../networkdiagnostic [THREADS ...]

THREADS defaults to "1 2"; the binary must be a test build (ND_TESTS=ON), which reads
ND_TEST_IO_THREADS. ROUNDS (default 12) and RUN_SECONDS (default 5) in the environment set
the number of rounds and the length of each wrk run (2 threads, 64 connections,
--latency). Prints, for each thread count, the median of the per-round ratios ours/nginx
of requests per second and of the 99th latency percentile, with their ranges.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from nginx_conf import write_list_api_conf

URL_PATH = "/list-api"


def sh(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


class Namespace:
    def __init__(self, name):
        self.name = name
        sh("ip", "netns", "add", name)
        sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")

    def argv(self, *argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def close(self):
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for p in pids:
            subprocess.run(["kill", p], stderr=subprocess.DEVNULL)  # nginx's worker may have left with its master
        time.sleep(0.3)
        subprocess.run(["ip", "netns", "delete", self.name])


def wait_answer(ns, port):
    for _ in range(500):
        r = subprocess.run(ns.argv("curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{port}{URL_PATH}"))
        if r.returncode == 0:
            return
        time.sleep(0.02)
    sys.exit(f"no answer on port {port} in namespace {ns.name}")


def to_ms(value, unit):
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def cpu_and_switches(pid):
    """CPU seconds (user and system) and context switches so far, over all threads of `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            switches += sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
    return cpu, switches


def wrk(ns, port, seconds, pid):
    cpu0, sw0 = cpu_and_switches(pid)
    out = sh(*ns.argv("wrk", "-t2", "-c64", f"-d{seconds}s", "--latency", f"http://127.0.0.1:{port}{URL_PATH}")).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    if bad:
        print(f"  warning ({ns.name}): {bad.group(0)}", file=sys.stderr)
    cpu1, sw1 = cpu_and_switches(pid)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, to_ms(m.group(1), m.group(2)), (cpu1 - cpu0) * 1e6 / requests, (sw1 - sw0) / requests


def summary(values):
    return f"{statistics.median(values):.3f} (range {min(values):.3f}-{max(values):.3f})"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.realpath(sys.argv[1])
    threads = [int(t) for t in sys.argv[2:]] or [1, 2]
    rounds = int(os.environ.get("ROUNDS", "12"))
    seconds = int(os.environ.get("RUN_SECONDS", "5"))
    tmp = tempfile.mkdtemp()
    os.chmod(tmp, 0o755)  # nginx's worker reads the file as an unprivileged user
    spaces = []
    try:
        # nginx serves the bytes that the service answers, with the same content type.
        ours = {}
        for t in threads:
            ns = Namespace(f"ndthr{os.getpid()}x{t}")
            spaces.append(ns)
            env = dict(os.environ, ND_TEST_IO_THREADS=str(t))
            # `ip netns exec` execs the binary: the child's pid is the service's.
            proc = subprocess.Popen(ns.argv(binary), env=env, stderr=subprocess.DEVNULL)
            wait_answer(ns, 8000)
            ours[t] = (ns, proc.pid)
        body = sh(*spaces[0].argv("curl", "-s", f"http://127.0.0.1:8000{URL_PATH}")).stdout
        with open(os.path.join(tmp, "list-api"), "w") as f:
            f.write(body)
        write_list_api_conf(tmp, os.path.join(tmp, "list-api"), path=URL_PATH)
        nginx = Namespace(f"ndthr{os.getpid()}ng")
        spaces.append(nginx)
        master = subprocess.Popen(nginx.argv("nginx", "-c", f"{tmp}/nginx.conf", "-g", "daemon off;"))
        wait_answer(nginx, 8080)
        with open(f"/proc/{master.pid}/task/{master.pid}/children") as f:
            worker = int(f.read().split()[0])

        sides = [("nginx", nginx, 8080, worker)] + [(f"ours, {t} I/O thread(s)", *ours[t][:1], 8000, ours[t][1])
                                                    for t in threads]
        for _, ns, port, pid in sides:  # warm-up: connections, caches, the first pages of memory
            wrk(ns, port, 1, pid)
        results = {side[0]: [] for side in sides}
        for i in range(rounds):
            order = sides if i % 2 == 0 else list(reversed(sides))
            for name, ns, port, pid in order:
                results[name].append(wrk(ns, port, seconds, pid))
            print(f"round {i + 1}: " + ", ".join(
                f"{n} {results[n][-1][0]:.0f}/s p99 {results[n][-1][1]:.2f} ms {results[n][-1][2]:.1f} us CPU/request"
                for n, *_ in sides), file=sys.stderr, flush=True)

        def line(name, rs, against):
            ratios = [[o[k] / t[k] for o, t in zip(rs, against)] for k in range(3)]
            return (f"requests/s {summary(ratios[0])}, p99 {summary(ratios[1])}, CPU per request "
                    f"{summary(ratios[2])}")

        def figures(rs):
            return (f"median {statistics.median(r[0] for r in rs):.0f} requests/s, p99 "
                    f"{statistics.median(r[1] for r in rs):.2f} ms, {statistics.median(r[2] for r in rs):.1f} us CPU "
                    f"and {statistics.median(r[3] for r in rs):.3f} context switches per request")

        theirs = results["nginx"]
        print(f"nginx (1 worker): {figures(theirs)}")
        for name, *_ in sides[1:]:
            print(f"{name}: {figures(results[name])}")
            print(f"  ratio ours/nginx ({rounds} interleaved rounds of {seconds} s): {line(name, results[name], theirs)}")
        if len(threads) > 1:
            base = sides[1][0]
            for name, *_ in sides[2:]:
                print(f"{name} / {base}: {line(name, results[name], results[base])}")
    finally:
        for ns in spaces:
            ns.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
