"""Runs every benchmark of the project and prints its figures against the independent
tools as one table (ratio = ours / theirs). Figures only: nothing is asserted.

    sudo python3 tests/bench/run_all.py BUILD_DIR

BUILD_DIR holds a build with the tests (ND_TESTS=ON); a Release build gives the figures
that count. Each benchmark runs in namespaces or on loopback of its own (see its file);
the whole run takes a few minutes. Needs root, nginx and wrk, kdig, coturn and hyperfine,
the js-libp2p peers (tests/p2p/jspeer/node_modules,
tests/p2p/browser/node_modules) and Chromium.

The full output of each benchmark goes to BUILD_DIR/bench/NAME.log.
"""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# Each benchmark may take this long before it is stopped (and shown as failed): the
# longest, the lab world, starts a dozen namespaces and runs every probe 5 times.
LIMIT_SECONDS = 900


def run(name, argv, build, cwd=ROOT):
    """Runs one benchmark; returns (its output, None) or (its output, why it failed)."""
    env = dict(os.environ)
    env.update({
        "ND_BUILD_DIR": build, "ND_SOURCE_DIR": ROOT,
        "ND_BIN": os.path.join(build, "misc", "other", "networkdiagnostic", "networkdiagnostic"),
        "PYTHONPATH": os.path.join(ROOT, "tests", "lab"),
    })
    logdir = os.path.join(build, "bench")
    os.makedirs(logdir, exist_ok=True)
    start = time.monotonic()
    print(f"running {name} ...", file=sys.stderr, flush=True)
    try:
        r = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=LIMIT_SECONDS)
        out, err = r.stdout + r.stderr, None if r.returncode == 0 else f"exit status {r.returncode}"
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = f"stopped after {LIMIT_SECONDS} s"
    with open(os.path.join(logdir, f"{name}.log"), "w") as f:
        f.write(out)
    print(f"  {name}: {time.monotonic() - start:.0f} s{'' if err is None else ', ' + err}", file=sys.stderr)
    return out, err


def num(pattern, text):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rows = []  # (benchmark, ours, independent tool, theirs, unit, better)

    def add(bench, ours, tool, theirs, unit, better, err=None, ratio=None):
        rows.append((bench, ours, tool, theirs, unit, better, err, ratio))

    out, err = run("http", ["bash", os.path.join(HERE, "http_bench.sh"),
                            os.path.join(build, "misc", "other", "networkdiagnostic", "networkdiagnostic")], build)
    add("HTTP /list-api (wrk, 64 connections)", num(r"requests/s: ours ([\d.]+)", out), "nginx, 1 worker",
        num(r"nginx \(1 worker\) ([\d.]+)", out), "requests/s", "higher", err)

    out, err = run("startup", [sys.executable, os.path.join(HERE, "startup_bench.py"),
                               os.path.join(build, "misc", "other", "networkdiagnostic", "networkdiagnostic")], build)
    add("start to first answer (/list-api)", num(r"first answer: ours ([\d.]+) ms", out), "nginx, 1 worker",
        num(r"nginx \(1 worker\) ([\d.]+) ms", out), "ms", "lower", err,
        num(r"ratio ours/nginx ([\d.]+)", out))

    out, err = run("dns", [sys.executable, "-m", "unittest", "test_dns_bench"], build,
                   cwd=os.path.join(ROOT, "tests", "lab"))
    for kind, tool in (("dot", "kdig +tls"), ("doh", "kdig +https")):
        add(f"DNS over {'TLS' if kind == 'dot' else 'HTTPS'} lookup, process per lookup",
            num(rf"BENCH {kind}: dnsaddr_cli ([\d.]+) ms", out), tool,
            num(rf"BENCH {kind}: .*?kdig ([\d.]+) ms", out), "ms", "lower", err)
    # The same lookups in one process, and over TLS without the lab server's delayed-ACK
    # wait (see test_dns_bench.py); the pair ratios with their ranges go under the table.
    for key, what, tool in (("dot-1p", "DNS over TLS, lookups in one process", "kdig +tls, N queries"),
                            ("dot-quickack", "DNS over TLS, process per lookup, no delayed-ACK wait", "kdig +tls"),
                            ("dot-1p-quickack", "DNS over TLS, in one process, no delayed-ACK wait",
                             "kdig +tls, N queries"),
                            ("doh-1p", "DNS over HTTPS, lookups in one process", "kdig +https +keepopen")):
        add(what, num(rf"BENCH {key}: dnsaddr_cli ([\d.]+) ms", out), tool,
            num(rf"BENCH {key}: .*?kdig ([\d.]+) ms", out), "ms", "lower", err)
    dns_pairs = [line for line in out.splitlines() if line.startswith("BENCH ")]

    out, err = run("stun", [sys.executable, os.path.join(ROOT, "tests", "stun", "bench_stun.py")], build)
    add("STUN binding, process per exchange", num(r"stun_cli mapping \(TCP\)\s+mean\s+([\d.]+) ms", out),
        "turnutils_stunclient (UDP)", num(r"turnutils_stunclient \(UDP\)\s+mean\s+([\d.]+) ms", out), "ms",
        "lower", err)

    out, err = run("p2p_host", [os.path.join(build, "tests", "p2p", "p2p_host_bench")], build)
    # Each row of the host benchmark runs both sides interleaved; its ratio is the median
    # of the per-pair ratios (min and max in the log).
    for line, bench, tool in (
            ("connect+identify to js-libp2p peer", "libp2p connect + identify to js-libp2p (TCP, Noise)",
             "js-libp2p dialler"),
            ("connect+identify over TLS to js-libp2p peer", "libp2p connect + identify to js-libp2p (TCP, TLS)",
             "js-libp2p dialler"),
            ("connect+identify over QUIC to js-libp2p peer", "libp2p connect + identify to js-libp2p (QUIC)",
             "js-libp2p dialler"),
            ("connect+identify over WebSocket", "libp2p connect + identify to js-libp2p (WebSocket)",
             "js-libp2p dialler"),
            ("host->host connect+identify over TCP", "libp2p connect + identify, our host to our host (TCP)",
             "js-libp2p to js-libp2p"),
            ("host->host connect+identify over QUIC", "libp2p connect + identify, our host to our host (QUIC)",
             "js-libp2p to js-libp2p")):
        prefix = re.escape(line) + r", \d+ interleaved pairs: "
        add(bench, num(prefix + r"ours ([\d.]+) ms", out), tool,
            num(prefix + r"ours [\d.]+ ms, [^,]*? ([\d.]+) ms", out), "ms", "lower", err,
            ratio=num(prefix + r".*?ratio ([\d.]+)", out))

    browser = os.path.join(ROOT, "tests", "p2p", "browser")
    out, err = run("p2p_browser", [os.path.join(browser, "node_modules", ".bin", "node"),
                                   os.path.join(browser, "bench.mjs")], build)
    add("libp2p connect + identify over WebSocket to our listener", num(r"browser ws: ours ([\d.]+) ms", out),
        "js-libp2p in Chromium", num(r"browser ws: .*?Chromium js-libp2p ([\d.]+) ms", out), "ms", "lower", err)
    add("libp2p connect + identify over WebTransport to our listener",
        num(r"browser webtransport: ours ([\d.]+) ms", out), "js-libp2p in Chromium",
        num(r"browser webtransport: .*?Chromium js-libp2p ([\d.]+) ms", out), "ms", "lower", err)

    out, err = run("world", [sys.executable, os.path.join(HERE, "world_bench.py")], build)
    add("page of six probes at once, one client (lab world)", num(r"full page, one client: ([\d.]+) ms", out),
        "slowest probe alone (ours)", num(r"one client: [\d.]+ ms; slowest alone \(\w+\) ([\d.]+) ms", out), "ms",
        "lower", err)
    add("page of six probes at once, six curl processes", num(r"full page of six at once: ([\d.]+) ms", out),
        "slowest probe alone (ours)", num(r"six at once: [\d.]+ ms; slowest alone \(\w+\) ([\d.]+) ms", out), "ms",
        "lower", err)
    add("relay verdict, 1 reachable of 10 (lab world)", num(r"1 reachable of 10 \(9 dropped\): ([\d.]+) ms", out),
        "that relay alone (ours)", num(r"that relay alone: ([\d.]+) ms", out), "ms", "lower", err)

    # Heap allocations per request of our HTTP server: no independent tool counts them
    # alike, so the figure is printed under the table rather than as a ratio.
    out, err = run("server_allocations", [os.path.join(build, "misc", "other", "networkdiagnostic", "server_bench")],
                   build)
    extra = [line for line in out.splitlines() if "allocations per request" in line] or [f"server_bench: {err}"]
    extra += dns_pairs

    head = ("benchmark", "ours", "against", "theirs", "unit", "ratio ours/theirs", "better")
    lines = []
    for bench, ours, tool, theirs, unit, better, err, ratio in rows:
        if ours is None or theirs is None or theirs == 0:
            lines.append((bench, "-", tool, "-", unit, "failed: " + (err or "no figure in the output"), better))
        else:
            # A paired benchmark's own ratio (median of per-pair ratios) when it gives one.
            r = ratio if ratio is not None else ours / theirs
            lines.append((bench, f"{ours:.1f}", tool, f"{theirs:.1f}", unit, f"{r:.2f}", better))
    widths = [max(len(str(r[i])) for r in [head] + lines) for i in range(len(head))]
    fmt = "| " + " | ".join(f"{{:{w}}}" for w in widths) + " |"
    print(fmt.format(*head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in lines:
        print(fmt.format(*r))
    print()
    for line in extra:
        print(line)
    print(f"\nFull output: {os.path.join(build, 'bench')}/*.log")


if __name__ == "__main__":
    main()
