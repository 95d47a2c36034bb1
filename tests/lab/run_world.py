"""Starts the all-green lab world by hand and keeps it until Ctrl-C (or --seconds).

    sudo python3 tests/lab/run_world.py [--bin PATH] [--no-service] [--seconds N]

The world is the one of test_world.py (world.World): a client namespace whose built-in
names reach lab servers in a gateway namespace (nginx as the origin, unbound, coturn, the
js-libp2p relay and origin peers). The service runs in the client namespace on its own
127.0.0.1:8000; the lines printed tell how to reach it and the servers. Everything is
torn down on exit. Needs root and the tools the lab tests need (world.missing_tools()).
"""

import argparse
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import world  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=lab.ND_BIN or os.path.join(world.SRC, "build", "misc", "other",
                                                             "networkdiagnostic", "networkdiagnostic"),
                   help="the service binary (default: $ND_BIN, else build/ of this checkout)")
    p.add_argument("--no-service", action="store_true", help="start the servers only; run the service yourself")
    p.add_argument("--seconds", type=float, default=0, help="stop after this long (default: at Ctrl-C)")
    a = p.parse_args()
    if not a.no_service and not os.path.exists(a.bin):
        sys.exit(f"no service binary at {a.bin} (build it, or give --bin)")
    lab.ND_BIN = a.bin
    why = world.missing_tools()
    if why and not (a.no_service and "ND_BIN" in why):
        sys.exit(why)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with lab.Lab() as l:
        w = world.World(l)
        try:
            ca = w.ca
            env = world.service_env(ca)
            if not a.no_service:
                w.c.service(a.bin, env=env)
                print(f"service: {a.bin}, in namespace {w.c.name} on 127.0.0.1:8000")
            else:
                print(f"start the service in the client namespace with its trusted roots:\n"
                      f"  ip netns exec {w.c.name} env SSL_CERT_FILE={ca} SSL_CERT_DIR= PATH/TO/networkdiagnostic")
            print(f"namespaces: client {w.c.name}, gateway {w.gw.name}; files in {w.dir}")
            print(f"try:  ip netns exec {w.c.name} curl -s http://127.0.0.1:8000/api/ByOrigin")
            print(f"      ip netns exec {w.c.name} bash   # a shell in the client's network")
            print(f"  origin (nginx) {w.ORIGIN_ADDR}, DNS (unbound) {w.DNS_ADDR}, STUN (coturn) {w.STUN1} and "
                  f"{w.STUN2}, relay peer {w.RELAY_ADDR}:4001, origin peer {w.ORIGIN_PEER_ADDR}:4001")
            print("Ctrl-C tears the world down.", flush=True)
            deadline = time.monotonic() + a.seconds if a.seconds else None
            while not stop and (deadline is None or time.monotonic() < deadline):
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
        finally:
            w.cleanup()


if __name__ == "__main__":
    main()
