"""Benchmark figures (printed, never asserted): DNS over TLS and DNS over HTTPS through the
fallback stub resolver against unbound in the lab, side by side with kdig +tls / +https
against the same server, in two shapes:

- process per lookup: `dnsaddr_cli txt NAME` against `kdig NAME TXT`, a fresh process for
  every lookup on both sides (start-up, connection set-up, TLS handshake, one exchange);
- in one process: `dnsaddr_cli --repeat N txt NAME` (N lookups) against kdig given the
  same query N times in one invocation. Over TLS both sides open a new TCP+TLS connection
  for every lookup (neither resumes a TLS session). Over HTTPS our client pools its
  connections, so kdig gets +keepopen (one connection for its N queries); ours also opens
  and closes its one TCP probe of the endpoint per lookup, which kdig does not.

Method: interleaved pairs (ours, kdig, kdig, ours, ...), PAIRS pairs per row; each pair
gives the ratio ours / kdig; a row prints the median ratio with its min-max, and the
median milliseconds per lookup of each side. The timing runs inside the client
namespace (one `ip netns exec` per row, not per run).

Delayed ACK: over TLS the lab's unbound sends its session tickets, then the answer while
the tickets are not yet acknowledged, so Nagle's algorithm holds the answer until the
client's delayed ACK comes, about 40 ms later. kdig and ours both wait for it, which
pulls every TLS ratio towards 1. Each TLS row therefore runs twice: as the lab is, and
"quickack" (the client namespace's route set to `quickack 1`, so both clients
acknowledge at once and the wait is gone for both).

Run: ND_BUILD_DIR=... python3 -m unittest -v test_dns_bench (PAIRS and N from
ND_DNS_BENCH_PAIRS and ND_DNS_BENCH_N, default 20 and 20).
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

from test_dns import DnsLabCase, DOT, cli_path

PAIRS = int(os.environ.get("ND_DNS_BENCH_PAIRS", "20"))
N = int(os.environ.get("ND_DNS_BENCH_N", "20"))
NAME = "_dnsaddr.origin.quorrel.example"
WANT = "dnsaddr=/ip4/198.51.100.7/tcp/4001/p2p/"

# Runs inside the client namespace: times each side of each pair and checks its answer.
# Input (JSON on stdin): {"pairs": P, "ours": argv, "kdig": argv, "env": {...},
# "answers": how many times WANT must appear in kdig's output}. Output: JSON
# {"ours": [seconds...], "kdig": [seconds...]}.
TIMER = r"""
import json, os, subprocess, sys, time
job = json.load(sys.stdin)
env = dict(os.environ); env.update(job["env"])
def once(side):
    start = time.monotonic()
    r = subprocess.run(job[side], capture_output=True, text=True, env=env, timeout=120)
    took = time.monotonic() - start
    if r.returncode != 0:
        sys.exit(f"{side} failed ({r.returncode}): {r.stdout}{r.stderr}")
    want = 1 if side == "ours" else job["answers"]
    if r.stdout.count(job["want"]) < want:
        sys.exit(f"{side}: expected answer missing: {r.stdout}")
    return took
times = {"ours": [], "kdig": []}
once("ours"); once("kdig")  # warm the page cache and the server
for i in range(job["pairs"]):
    for side in (("ours", "kdig") if i % 2 == 0 else ("kdig", "ours")):
        times[side].append(once(side))
print(json.dumps(times))
"""


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


@unittest.skipUnless(shutil.which("kdig"), "needs kdig (knot-dnsutils)")
class BenchDns(DnsLabCase):
    def pairs(self, ours, kdig, per_run, answers, env):
        job = {"pairs": PAIRS, "ours": ours, "kdig": kdig, "env": env, "answers": answers, "want": WANT}
        r = self.c.run([sys.executable, "-c", TIMER], input=json.dumps(job), timeout=1800)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        t = json.loads(r.stdout)
        ratios = [a / b for a, b in zip(t["ours"], t["kdig"])]
        ms = lambda xs: median(xs) * 1000 / per_run
        return ms(t["ours"]), ms(t["kdig"]), median(ratios), min(ratios), max(ratios)

    def test_dot_and_doh_against_kdig(self):
        server = DOT[1]
        self.unbound(tls=[server], https=[server])
        ca = os.path.join(self.tmp, "ca.pem")
        env = {"SSL_CERT_FILE": ca, "ND_LOG_LEVEL": ""}
        for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[k] = ""
        rows = []
        for kind, ours_args, kdig_flags in (
                ("dot", ["--dot", f"{server}:853", "--doh", "-"], ["+tls"]),
                ("doh", ["--dot", "-", "--doh", f"{server}:443"], ["+https"])):
            ours = [cli_path(), "--fallback-only"] + ours_args
            kdig = ["kdig", f"@{server}", f"+tls-ca={ca}"] + kdig_flags
            shapes = [
                ("", "process per lookup", ours + ["txt", NAME], kdig + [NAME, "TXT"], 1),
                ("-1p", f"in one process, {N} lookups", ours + ["--repeat", str(N), "txt", NAME],
                 kdig + (["+keepopen"] if kind == "doh" else []) + [NAME, "TXT"] * N, N),
            ]
            for quick in ((False, True) if kind == "dot" else (False,)):
                self.c.sh(f"ip route change default via 10.53.0.1{' quickack 1' if quick else ''}")
                for suffix, shape, ours_argv, kdig_argv, per_run in shapes:
                    o, k, r, lo, hi = self.pairs(ours_argv, kdig_argv, per_run, per_run, env)
                    key = kind + suffix + ("-quickack" if quick else "")
                    wait = ("quickack route: no delayed-ACK wait" if quick else
                            "includes the server's ~40 ms delayed-ACK wait" if kind == "dot" else "")
                    rows.append(f"BENCH {key}: dnsaddr_cli {o:.2f} ms/lookup, kdig {k:.2f} ms/lookup, "
                                f"ratio {r:.2f} (min {lo:.2f}, max {hi:.2f}; median of {PAIRS} interleaved pairs; "
                                f"{shape}{'; ' + wait if wait else ''})")
                    print(rows[-1], flush=True)
            self.c.sh("ip route change default via 10.53.0.1")
        print("\n" + "\n".join(rows))


if __name__ == "__main__":
    unittest.main()
