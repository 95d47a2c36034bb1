"""Probe timings in the all-green lab world (run as root, with ND_BIN set):
  - the relay verdict with one reachable relay among ten (nine with dropped SYNs),
    against the relay list of that one relay alone: the fan-out works when the ratio is
    near 1;
  - a full page (six probe requests at once, as the page sends them) against the
    slowest probe run alone. Both are timed by one curl process in the service's
    namespace (its own time per transfer), as one browser sends them; six curl
    processes started at once are timed too, since starting them is part of what such a
    measurement shows.
Prints figures; asserts nothing."""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import lab  # noqa: E402
import world  # noqa: E402

RUNS = 5


def timed(svc, name):
    start = time.monotonic()
    result = world.probe(svc, name)
    return time.monotonic() - start, result


def curl_times(svc, names):
    """Seconds per probe request, as curl measures them, with all of `names` sent at once
    by one curl process (one connection each)."""
    argv = ["curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", str(len(names)),
            "--max-time", "120", "-w", "%{url} %{http_code} %{time_total}\n"]
    for n in names:
        argv += ["-o", "/dev/null", "http://127.0.0.1:8000/api/" + n]
    out = svc.ns.run(argv, check=True, timeout=130).stdout
    times = {}
    for line in out.splitlines():
        url, code, total = line.split()
        assert code == "200", line
        times[url.rsplit("/", 1)[1]] = float(total)
    assert sorted(times) == sorted(names), out
    return times


def median_time(svc, name):
    times = []
    for _ in range(RUNS):
        t, result = timed(svc, name)
        assert "Error" not in result, (name, result)
        times.append(t)
    return statistics.median(times)


def main():
    with lab.Lab() as l:
        w = world.World(l)
        try:
            svc = w.service()
            alone = {n: median_time(svc, n) for n in world.NAMES}
            pages = []
            for _ in range(RUNS):
                start = time.monotonic()
                threads = [threading.Thread(target=world.probe, args=(svc, n)) for n in world.NAMES]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                pages.append(time.monotonic() - start)
            slowest = max(alone, key=alone.get)
            curl_alone = {n: statistics.median(curl_times(svc, [n])[n] for _ in range(RUNS)) for n in world.NAMES}
            curl_page = statistics.median(max(curl_times(svc, world.NAMES).values()) for _ in range(RUNS))
            curl_slowest = max(curl_alone, key=curl_alone.get)
            for n in world.NAMES:
                print(f"{n:14s} alone: {alone[n] * 1000:8.1f} ms (median of {RUNS})")
            page = statistics.median(pages)
            print(f"full page of six at once: {page * 1000:.1f} ms; slowest alone ({slowest}) "
                  f"{alone[slowest] * 1000:.1f} ms; ratio {page / alone[slowest]:.2f} (six curl processes)")
            print(f"full page, one client: {curl_page * 1000:.1f} ms; slowest alone ({curl_slowest}) "
                  f"{curl_alone[curl_slowest] * 1000:.1f} ms; ratio {curl_page / curl_alone[curl_slowest]:.2f}")

            one = median_time(svc, "ByQrlRelays")
            w.gw.run(["nft", "insert", "rule", "inet", "gw", "forward_c", "ip", "daddr", "192.0.2.0/24", "drop"],
                     check=True)
            relays = [(w.relay.id, [w.relay.maddr])]
            relays += [(world.qm_peer_id(i), [f"/ip4/192.0.2.{i}/tcp/4001"]) for i in range(1, 10)]
            world.write_relays(w.dir, relays)
            ten = median_time(svc, "ByQrlRelays")
            print(f"relay verdict, 1 reachable of 10 (9 dropped): {ten * 1000:.1f} ms; that relay alone: "
                  f"{one * 1000:.1f} ms; ratio {ten / one:.2f}")
        finally:
            w.cleanup()


if __name__ == "__main__":
    main()
