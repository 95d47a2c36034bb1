"""The peer host's connection manager under a flood: 300 peers connect to the host from
their own namespace, and once their grace period is over the host is back at the low mark
(160), counting its outbound connection too, and without closing the connection that has a
stream in use, although that connection is the oldest inbound one and would go first
otherwise.

Drivers: p2p_connmgr_cli (the flooded host and the flood, 300 hosts of our own in one
process) and the js-libp2p peer of tests/p2p/jspeer (the peer that keeps a ping stream in
use, and the peer our host dials out to).

The host runs with the probes' settings except for a short grace period (20 s instead of a
minute, so the world does not take minutes), a trim interval of half a second and a
connection limit above the flood (this machine's own limit might refuse part of it at
accept, which is not what this world looks at). The grace period has to outlast the flood
for the host to end exactly at the low mark: while new connections keep coming after the
first ones leave their grace period, the host trims in rounds and may stop anywhere up
to the high mark (192). When the flood took longer than the grace period, the world is
built again with the default minute.
"""

import os
import time
import unittest

import lab
from lab import Lab
from test_netroute_host import JSPEER, NODE, events, wait_event

LOW = 160
FLOOD = 300


def cli_path():
    p = os.environ.get("P2P_CONNMGR_CLI")
    if p:
        return p
    if lab.ND_BUILD_DIR:
        return os.path.join(lab.ND_BUILD_DIR, "tests", "p2p", "p2p_connmgr_cli")
    return ""


def counts(process):
    return [e["n"] for e in events(process) if e.get("event") == "conns"]


@lab.skip_unless_available
@unittest.skipUnless(os.path.exists(cli_path()), "p2p_connmgr_cli not built (set P2P_CONNMGR_CLI or ND_BUILD_DIR)")
@unittest.skipUnless(os.path.exists(NODE), "js peer not installed (npm ci in tests/p2p/jspeer)")
class ConnectionManagerFlood(unittest.TestCase):
    def world(self, grace_ms):
        """Builds the world and floods the host; returns the flood's span in ms, or a
        failure text."""
        with Lab() as l:
            s, f, j = l.netns("host"), l.netns("flood"), l.netns("js")
            l.link(s, ["10.1.0.1/24"], f, ["10.1.0.2/24"])
            l.link(s, ["10.2.0.1/24"], j, ["10.2.0.2/24"])
            # The peer our host dials: its connection is outbound (and idle).
            out_peer = j.spawn([NODE, os.path.join(JSPEER, "peer.mjs"), "--random", "--listen",
                                "/ip4/10.2.0.2/tcp/4001", "--no-stdin"])
            out_id = wait_event(out_peer, lambda e: e.get("event") == "listening", timeout=60)["peerId"]
            host = s.spawn([cli_path(), "serve", "/ip4/0.0.0.0/tcp/4001", "--grace", str(grace_ms),
                            "--trim-interval", "500", "--max-connections", "1000",
                            "--dial", out_id, "/ip4/10.2.0.2/tcp/4001", "--lifetime", "600000"])
            host_id = wait_event(host, lambda e: e.get("event") == "listening", timeout=30)["id"]
            dial = wait_event(host, lambda e: e.get("event") == "dial", timeout=30)
            self.assertIsNone(dial["error"], dial)
            # The peer with a stream in use: it dials first, so its connection is the
            # oldest inbound one, and pings on one stream every half second.
            holder = j.spawn([NODE, os.path.join(JSPEER, "peer.mjs"), "--random", "--no-stdin", "--hold-stream",
                              f"/ip4/10.2.0.1/tcp/4001/p2p/{host_id},500"])
            first = wait_event(holder, lambda e: e.get("event") == "held", timeout=60)
            self.assertTrue(first["ok"], first)
            wait_event(host, lambda e: e.get("event") == "conns" and e["n"] == 2, timeout=30)

            try:
                return self.flooded(s, f, host, host_id, holder, out_peer, grace_ms)
            except AssertionError as e:
                raise AssertionError(f"{e}\n-- holder:\n{holder.log()[-3000:]}\n-- outbound peer:\n"
                                     f"{out_peer.log()[-3000:]}") from None

    def flooded(self, s, f, host, host_id, holder, out_peer, grace_ms):
        flood = f.spawn([cli_path(), "flood", str(FLOOD), host_id, "/ip4/10.1.0.1/tcp/4001", "--parallel", "8",
                         "--lifetime", "600000"])
        done = wait_event(flood, lambda e: e.get("event") == "flood", timeout=400)
        self.assertEqual(done["ok"], FLOOD, done)
        print(f"flood: {done['ok']} connections in {done['span_ms']:.0f} ms, grace period {grace_ms} ms", flush=True)
        if done["span_ms"] >= grace_ms:
            return f"the flood took {done['span_ms']:.0f} ms, the grace period {grace_ms} ms"
        # Every connection was there at once: the flood, the holder's, our outbound one.
        wait_event(host, lambda e: e.get("event") == "conns" and e["n"] == FLOOD + 2, timeout=30)

        # Bounded wait for the trim: the grace period, then a few trim intervals.
        deadline = time.monotonic() + grace_ms / 1000 + 60
        while time.monotonic() < deadline and counts(host)[-1] > LOW:
            time.sleep(0.2)
        # Some trim intervals more: it stays there (nothing below the high mark is trimmed).
        time.sleep(2)
        seen = counts(host)
        self.assertEqual(seen[-1], LOW, seen[-20:])

        # The held stream kept working through the trim, and neither js connection was
        # closed: the outbound one is among the 160, so it was counted.
        pongs = max(e["pongs"] for e in events(holder) if e.get("event") == "held")
        wait_event(holder, lambda e: e.get("event") == "held" and e["pongs"] > pongs + 1, timeout=15)
        failed = [e for e in events(holder) if e.get("event") == "held" and not e["ok"]]
        self.assertFalse(failed, failed)
        for peer in (holder, out_peer):
            closed = [e for e in events(peer) if e.get("event") == "closed" and e["peer"] == host_id]
            self.assertFalse(closed, closed)
        self.assertTrue(host.alive() and flood.alive())
        return None

    def test_flood_trimmed_to_the_low_mark_keeping_the_stream_in_use(self):
        why = self.world(20000)
        if why is not None:
            # A slow machine: the default grace period of a minute leaves the flood room.
            why = self.world(60000)
        self.assertIsNone(why)


if __name__ == "__main__":
    unittest.main()
