"""Benchmark (not a test): one STUN exchange of ours against the lab's coturn, side by side
with coturn's own client, measured with hyperfine inside the client namespace.

    sudo ND_BUILD_DIR=build python3 tests/stun/bench_stun.py

Prints hyperfine's summary and the ratio of the means. No NAT: our exchange is the
listener plus one DoStun exchange (the mapping equals the local address). With masquerade:
the full two-exchange DoStun, in process (500 probe runs). turnutils_stunclient speaks UDP
(a Binding exchange plus its RFC 5780 CHANGE-REQUEST checks).
"""

import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

from lab import Lab  # noqa: E402
import test_stun  # noqa: E402


def bench(t, label, commands, runs=60):
    # One hyperfine call per command: longer combined runs stalled in the lab.
    res = []
    for name, cmd in commands:
        out = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
        argv = ["hyperfine", "-N", "--style", "basic", "--warmup", "5", "--runs", str(runs),
                "--export-json", out, "-n", name, cmd]
        try:
            r = t.c.run(argv, timeout=120, input="")
        except Exception as e:  # noqa: BLE001
            print(f"  {name}: {e}")
            return
        if r.returncode != 0:
            print(r.stdout, r.stderr)
            return
        res += json.load(open(out))["results"]
        os.unlink(out)
    print(f"== {label}")
    for x in res:
        print(f"  {x['command']:<40} mean {x['mean']*1e3:7.3f} ms  sd {x['stddev']*1e3:6.3f} ms  "
              f"median {x['median']*1e3:6.3f} ms  min {x['min']*1e3:6.3f} ms")
    print(f"  ratio ours / turnutils_stunclient (means): {res[0]['mean'] / res[1]['mean']:.2f}, "
          f"(medians): {res[0]['median'] / res[1]['median']:.2f}")


def main():
    cli = test_stun.cli_path()
    if not (shutil.which("hyperfine") and shutil.which("turnserver") and os.path.exists(cli)):
        sys.exit("needs hyperfine, coturn and stun_cli (ND_BUILD_DIR)")
    # Without NAT only: behind the NAT, turnutils_stunclient's CHANGE-REQUEST answers
    # come from addresses the NAT does not map back, and it waits for them forever.
    for label, nat in (("no NAT: listener + one exchange", None),):
        with Lab() as l:
            t = test_stun.Topology(l, nat=nat)
            try:
                bench(t, label, [
                    ("stun_cli mapping (TCP)", f"{cli} mapping {test_stun.A1}:3478"),
                    ("turnutils_stunclient (UDP)", f"turnutils_stunclient {test_stun.A1}"),
                ])
            finally:
                t.cleanup()
    with Lab() as l:
        t = test_stun.Topology(l, nat=test_stun.MASQUERADE.format(opts=""))
        try:
            import time
            t0 = time.monotonic()
            r = t.cli("probe", "500", timeout=600)
            dt = time.monotonic() - t0
            print(f"== in process: 500 BySTUNTCP runs (masquerade, two exchanges each): {dt * 1e3 / 500:.3f} ms per run "
                  f"(process start included once); outcome: {r.stdout.strip().splitlines()[0]}")
        finally:
            t.cleanup()


if __name__ == "__main__":
    main()
