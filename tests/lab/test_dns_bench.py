"""Benchmark figures (printed, never asserted): one DNS-over-TLS and one DNS-over-HTTPS
lookup through the fallback stub resolver against unbound in the lab, side by side with
kdig +tls / +https against the same server. Each side runs as a fresh process per
lookup (connection set-up, TLS handshake, one exchange), so the ratio compares like with
like; the driver's in-process average (--repeat) is printed too.

Run: ND_BUILD_DIR=... python3 -m unittest -v test_dns_bench
"""

import os
import shutil
import time
import unittest

from test_dns import DnsLabCase, DOT, cli_path

RUNS = 20
NAME = "_dnsaddr.origin.quorrel.example"


@unittest.skipUnless(shutil.which("kdig"), "needs kdig (knot-dnsutils)")
class BenchDns(DnsLabCase):
    def timed(self, argv, env=None):
        start = time.monotonic()
        for _ in range(RUNS):
            r = self.c.run(argv, env=env, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("dnsaddr=", r.stdout)
        return (time.monotonic() - start) * 1000 / RUNS

    def test_dot_and_doh_against_kdig(self):
        server = DOT[1]
        self.unbound(tls=[server], https=[server])
        ca = os.path.join(self.tmp, "ca.pem")
        env = {"SSL_CERT_FILE": ca, "ND_LOG_LEVEL": ""}
        lines = []
        for kind, ours_args, kdig_flag in (
                ("dot", ["--dot", f"{server}:853", "--doh", "-"], "+tls"),
                ("doh", ["--dot", "-", "--doh", f"{server}:443"], "+https")):
            ours = self.timed([cli_path(), "--fallback-only"] + ours_args + ["txt", NAME], env=env)
            kdig = self.timed(["kdig", f"@{server}", kdig_flag, f"+tls-ca={ca}", NAME, "TXT"])
            r = self.c.run([cli_path(), "--fallback-only", "--repeat", str(RUNS)] + ours_args + ["txt", NAME],
                           env=env, timeout=120)
            in_process = r.stdout.strip().splitlines()[-1]
            lines.append(f"BENCH {kind}: dnsaddr_cli {ours:.1f} ms/lookup, kdig {kdig:.1f} ms/lookup, "
                         f"ratio {ours / kdig:.2f} (process per lookup, {RUNS} runs); in-process {in_process}")
        print("\n" + "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
