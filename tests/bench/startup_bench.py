#!/usr/bin/env python3
"""Start to first answer: the service against nginx (one worker), each started afresh and
asked for /list-api until it answers 200, in interleaved pairs (A B, B A, ...) inside one
throw-away namespace (its own loopback). Run as root:

    tests/bench/startup_bench.py path/to/networkdiagnostic [PAIRS]

Both sides are polled by this one process, over a plain socket every 0.5 ms, so the
figure is the server's own start and not the cost of starting a client. Prints each
side's median and the median of the pair ratios (ours / nginx) with its range.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from nginx_conf import write_list_api_conf

# A server that has not answered after this long is broken, not slow: the run stops.
ANSWER_LIMIT_S = 10.0


def first_answer(argv, port, **popen):
    """Starts argv and returns (seconds until /list-api answered 200, the process)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **popen)
    request = b"GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
    while time.monotonic() - start < ANSWER_LIMIT_S:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(request)
                if s.recv(16).startswith(b"HTTP/1.1 200"):
                    return time.monotonic() - start, proc
        except OSError:
            pass
        time.sleep(0.0005)
    proc.kill()
    sys.exit(f"{argv[0]} did not answer within {ANSWER_LIMIT_S} s")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def inner(binary, pairs):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    tmp = tempfile.mkdtemp()
    os.chmod(tmp, 0o755)  # nginx's worker reads the list from here as an unprivileged user
    try:
        # nginx serves the bytes the service serves.
        took, proc = first_answer([binary], 8000)
        with socket.create_connection(("127.0.0.1", 8000)) as s:
            s.sendall(b"GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        stop(proc)
        with open(os.path.join(tmp, "list-api"), "wb") as f:
            f.write(answer.split(b"\r\n\r\n", 1)[1])
        conf = write_list_api_conf(tmp, os.path.join(tmp, "list-api"))
        ours_cmd = [binary]
        nginx_cmd = ["nginx", "-c", conf, "-g", "daemon off;"]
        ours, theirs, ratios = [], [], []
        for i in range(pairs):
            order = ("ours", "nginx") if i % 2 == 0 else ("nginx", "ours")
            got = {}
            for side in order:
                if side == "ours":
                    got[side], proc = first_answer(ours_cmd, 8000)
                else:
                    got[side], proc = first_answer(nginx_cmd, 8080)
                stop(proc)
            ours.append(got["ours"])
            theirs.append(got["nginx"])
            ratios.append(got["ours"] / got["nginx"])
        ms = lambda v: f"{statistics.median(v) * 1000:.1f}"
        print(f"start to first answer: ours {ms(ours)} ms, nginx (1 worker) {ms(theirs)} ms, "
              f"ratio ours/nginx {statistics.median(ratios):.2f} "
              f"(range {min(ratios):.2f}-{max(ratios):.2f}, {pairs} interleaved pairs)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        return inner(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binary = os.path.realpath(sys.argv[1])
    pairs = int(sys.argv[2]) if len(sys.argv) == 3 else 20
    ns = f"ndstart{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inner", binary,
                            str(pairs)])
        return r.returncode
    finally:
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), 9)
            except OSError:
                pass
        subprocess.run(["ip", "netns", "delete", ns])


if __name__ == "__main__":
    sys.exit(main())
