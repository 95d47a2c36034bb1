"""The relay probe ByQrlRelays end to end, through the real service binary.

Topology:
    client 10.77.0.2 --- server 10.77.0.10 (nginx: the origin on 443, plain HTTP on 80),
                                10.77.0.11 (redirect to https), 10.77.0.12 (redirect to http)
    client 198.51.100.2 --- proxy 198.51.100.1:8888 (tinyproxy), 203.0.113.1 --- server 203.0.113.80
                                                                    (nginx: origin, behind the proxy)
    client 10.78.0.2, fd78::2 --- relays 10.78.0.10 + fd78::10, .11 (js-libp2p peers, :4001),
                                  .12 (nothing listens), .13 and 203.0.113.10 (SYNs dropped)
The client's hosts file names the origin (and the redirects' mirror) at nginx, whose
certificate comes from a test CA that the service trusts through SSL_CERT_FILE. Each test
writes the relay list that nginx serves, then asks a fresh service for /api/ByQrlRelays.
Refused addresses answer with a reset at once; only the silent-relay test waits for a
dial limit (5 s, a private address).
"""

import re
import shutil
import subprocess
import time
import unittest

import world
from world import JsPeer, PEER_ED, PEER_QM, error_entries

GOOD, REDIRECT, REDIRECT_HTTP = "10.77.0.10", "10.77.0.11", "10.77.0.12"
P1_ADDR, P2_ADDR, NOBODY, SILENT = "10.78.0.10", "10.78.0.11", "10.78.0.12", "10.78.0.13"
P1_ADDR6 = "fd78::10"
DROPPED = "203.0.113.10"
PROXY, BEHIND_PROXY = "198.51.100.1", "203.0.113.80"

REDIRECT_SITE = f"location = /debug/relays {{ return 302 https://{world.MIRROR}/debug/relays; }}"
REDIRECT_HTTP_SITE = f"location = /debug/relays {{ return 302 http://{world.MIRROR}/debug/relays; }}"


def probe(svc, name):
    result = world.probe(svc, name)
    # The probe's peer host is closed before the answer: only the service listens.
    assert world.listeners(svc.ns) == ["127.0.0.1:8000"], world.listeners(svc.ns)
    return result


def refused(peer_id, maddr):
    """A connect error whose one address attempt was refused."""
    ip, port = maddr.split("/")[2], maddr.split("/")[4]
    return (re.escape(f"failed to dial: failed to dial {peer_id}: all dials failed\n  * [{maddr}] ") +
            rf"dial tcp4 10\.78\.0\.2:\d+->{re.escape(ip)}:{port}: connect: connection refused")


@unittest.skipIf(world.missing_tools() is not None, world.missing_tools() or "")
@unittest.skipUnless(shutil.which("tinyproxy"), "needs tinyproxy")
class RelayProbe(world.ServiceWorldCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = world.workdir("ndlab-relays-")
        cls.ca = world.make_ca(cls.dir)
        cls.lab = world.lab.Lab()
        l = cls.lab
        try:
            c, s, r, p = l.netns("client"), l.netns("server"), l.netns("relays"), l.netns("proxy")
            l.link(c, ["10.77.0.2/24"], s, [f"{GOOD}/24", f"{REDIRECT}/24", f"{REDIRECT_HTTP}/24"])
            l.link(c, ["198.51.100.2/24"], p, [f"{PROXY}/24"])
            l.link(p, ["203.0.113.1/24"], s, [f"{BEHIND_PROXY}/24"])
            p.hosts({world.ORIGIN: BEHIND_PROXY})
            l.link(c, ["10.78.0.2/24", "fd78::2/64"], r,
                   [f"{P1_ADDR}/24", f"{P2_ADDR}/24", f"{NOBODY}/24", f"{SILENT}/24", f"{DROPPED}/24", f"{P1_ADDR6}/64"])
            c.sh(f"ip route add {DROPPED}/32 via {P1_ADDR}")
            # The peers refuse with a reset wherever nothing listens (the kernel's own
            # answer); SYNs to DROPPED go unanswered.
            r.nft(f"table ip lab {{\n chain in {{\n type filter hook input priority 0;\n"
                  f" ip daddr {{ {DROPPED}, {SILENT} }} tcp dport 4001 drop\n }}\n}}\n")
            cls.p1 = JsPeer(r, P1_ADDR, seed=0x31, extra=[f"/ip6/{P1_ADDR6}/tcp/4001"])
            cls.p2 = JsPeer(r, P2_ADDR, seed=0x32)
            cls.nginx = world.nginx(s, cls.dir, [(GOOD, world.SERVE_RELAYS), (REDIRECT, REDIRECT_SITE),
                                                 (BEHIND_PROXY, world.SERVE_RELAYS),
                                                 (REDIRECT_HTTP, REDIRECT_HTTP_SITE),
                                                 (f"{GOOD}:80", world.SERVE_RELAYS)])
            cls.proxy = world.tinyproxy(p, cls.dir, PROXY, "198.51.100.0/24")
            world.start_peers([cls.p1, cls.p2])
            cls.c, cls.s, cls.r = c, s, r
        except BaseException:
            l.close()
            raise

    def setUp(self):
        self.c.hosts({world.ORIGIN: GOOD, world.MIRROR: GOOD})
        self.start_service()
        # Closed in an earlier test: the peers' inbound counts start from here.
        self.seen = (len(self.p1.inbound()), len(self.p2.inbound()))

    def block(self, addr):
        """The relays' namespace refuses TCP to addr:4001 with a reset."""
        self.r.nft(f"table inet block {{\n chain in {{\n type filter hook input priority 0;\n"
                   f" ip daddr {addr} tcp dport 4001 reject with tcp reset\n }}\n}}\n")
        self.addCleanup(self.r.run, ["nft", "delete", "table", "inet", "block"])

    def relays(self, relays):
        world.write_relays(self.dir, relays)

    def test_one_reachable_among_three(self):
        self.block(P2_ADDR)
        self.relays([(PEER_QM, [f"/ip4/{NOBODY}/tcp/4001"]), (self.p1.id, [self.p1.maddr]),
                     (self.p2.id, [self.p2.maddr])])
        self.assertEqual(probe(self.svc, "ByQrlRelays"), {"Help": {"Caveat": "", "Problem": "", "Solution": ""}})
        self.assertGreater(len(self.p1.inbound()), self.seen[0], self.p1.process.log())
        # The address is given with a trailing /p2p/ of the relay itself: dialled without it.
        self.relays([(self.p1.id, [self.p1.full])])
        self.assertNotIn("Error", probe(self.svc, "ByQrlRelays"))

    def test_first_success_ends_the_other_attempts(self):
        # Two relays whose SYNs are dropped (15 s per attempt) around a reachable one: the
        # probe passes, and by the time it answers the other dials have been aborted.
        self.relays([(PEER_QM, [f"/ip4/{DROPPED}/tcp/4001"]), (self.p1.id, [self.p1.maddr]),
                     (PEER_ED, [f"/ip4/{DROPPED}/tcp/4001"])])
        started = time.monotonic()
        self.assertNotIn("Error", probe(self.svc, "ByQrlRelays"))
        # The answer comes with the first success, not after the dropped dials' own 15 s: a
        # probe that waited them out would still pass and find their sockets gone. Ten
        # seconds leave the one real connect (a second or two in a sanitizer build) room on
        # a loaded machine.
        self.assertLess(time.monotonic() - started, 10, "the first success did not end the other attempts")
        self.assertEqual(self.c.run(["ss", "-Htn", "state", "syn-sent"]).stdout.strip(), "")
        self.assertEqual(self.c.run(["ss", "-Htn", "state", "established", "dst", "10.78.0.0/24"]).stdout.strip(), "",
                         "the probe's host is closed with its connections")

    def test_concurrent_runs_each_have_their_own_host(self):
        self.relays([(self.p1.id, [self.p1.maddr])])
        runs = [subprocess.Popen(["ip", "netns", "exec", self.c.name, "curl", "-sS", "--max-time", "60",
                                  "http://127.0.0.1:8000/api/ByQrlRelays"], stdout=subprocess.PIPE, text=True)
                for _ in range(3)]
        for run in runs:
            out, _ = run.communicate(timeout=90)
            self.assertEqual(out, '{"Help":{"Caveat":"","Problem":"","Solution":""}}\n')
        # Each run dialled from a host with a new identity.
        new = [e["peer"] for e in self.p1.events() if e.get("event") == "connection"][self.seen[0]:]
        self.assertEqual(len(new), 3, self.p1.process.log())
        self.assertEqual(len(set(new)), 3, new)

    def test_none_reachable_lists_every_connect_error(self):
        self.block(P2_ADDR)
        want = {PEER_QM: f"/ip4/{NOBODY}/tcp/4001", self.p2.id: self.p2.maddr, PEER_ED: f"/ip4/{P1_ADDR}/tcp/4002"}
        self.relays([(pid, [maddr]) for pid, maddr in want.items()])
        result = probe(self.svc, "ByQrlRelays")
        entries = error_entries(result["Error"])
        self.assertEqual(len(entries), 3, result["Error"])
        # In the order the attempts failed, which is any order: one entry per relay.
        for pid, maddr in want.items():
            pattern = "^" + refused(pid, maddr) + "$"
            self.assertEqual(sum(1 for e in entries if re.match(pattern, e)), 1, (pattern, result["Error"]))
        self.assertEqual(result["Help"], world.help_of("ByQrlRelays"))

        # One relay alone: the singular form.
        self.relays([(PEER_QM, [f"/ip4/{NOBODY}/tcp/4001"])])
        error = probe(self.svc, "ByQrlRelays")["Error"]
        self.assertRegex(error, r"^1 error occurred:\n\t\* " + refused(PEER_QM, f"/ip4/{NOBODY}/tcp/4001") + r"\n\n$")

    def test_a_hundred_relays_all_refused(self):
        # All tried at once: a hundred entries, one per relay, in the list's frame.
        ids = [world.qm_peer_id(i) for i in range(100)]
        self.relays([(pid, [f"/ip4/{NOBODY}/tcp/4001"]) for pid in ids])
        entries = error_entries(probe(self.svc, "ByQrlRelays")["Error"])
        named = [e.split(":")[1].split()[-1] for e in entries]  # "failed to dial: failed to dial ID: ..."
        self.assertEqual(sorted(named), sorted(ids))
        for pid, e in zip(named, entries):
            self.assertRegex(e, "^" + refused(pid, f"/ip4/{NOBODY}/tcp/4001") + "$")

    def test_many_addresses_report_sixteen(self):
        addrs = [f"/ip4/{NOBODY}/tcp/{port}" for port in range(5001, 5021)]
        self.relays([(PEER_ED, addrs)])
        (entry,) = error_entries(probe(self.svc, "ByQrlRelays")["Error"])
        lines = entry.split("\n")
        self.assertEqual(lines[0], f"failed to dial: failed to dial {PEER_ED}: all dials failed")
        self.assertEqual(len(lines), 18, entry)
        for line in lines[1:17]:
            self.assertRegex(line, rf"^  \* \[/ip4/{re.escape(NOBODY)}/tcp/50\d\d\] dial tcp4 .*: connect: connection refused$")
        self.assertEqual(len({line.split("]")[0] for line in lines[1:17]}), 16, entry)
        self.assertEqual(lines[17], "    ... skipping 4 errors ...")

    def test_relay_over_ipv6(self):
        self.relays([(self.p1.id, [f"/ip6/{P1_ADDR6}/tcp/4001"])])
        self.assertNotIn("Error", probe(self.svc, "ByQrlRelays"))
        self.assertTrue(any(a.startswith("/ip6/fd78::2/tcp/") for a in self.p1.inbound()[self.seen[0]:]),
                        self.p1.process.log())

    def test_silent_relay_ends_with_its_dial_limit(self):
        # SYNs to a private address go unanswered: the attempt ends on its own limit and the
        # run fails with that relay's error instead of hanging.
        self.relays([(PEER_ED, [f"/ip4/{SILENT}/tcp/4001"])])
        error = probe(self.svc, "ByQrlRelays")["Error"]
        self.assertTrue(error.startswith(f"1 error occurred:\n\t* failed to dial: failed to dial {PEER_ED}: "
                                         f"all dials failed\n  * [/ip4/{SILENT}/tcp/4001] "), error)
        self.assertTrue(error.endswith("\n\n") and error.count("\n  * ") == 1, error)

    def test_empty_list_and_null(self):
        for body in ("[]", "null", "[]\ntrailing bytes are ignored"):
            self.relays(body)
            result = probe(self.svc, "ByQrlRelays")
            self.assertEqual(result["Error"], "0 errors occurred:\n\t\n\n", body)
            self.assertEqual(result["Help"], world.help_of("ByQrlRelays"))

    def test_list_not_fetched_or_unreadable(self):
        url = world.RELAYS_URL
        big = "[" + " " * (1 << 20) + "]"  # one byte over the size limit
        bad_addr = '[{"country":"DE","AddrInfo":{"ID":"%s","Addrs":["/ip4/10.78.0.10/tcp/4001","ip4/1.2.3.4//"]}}]'
        cases = [
            (None, "http status code: 404"),
            (big, f'Get "{url}": response body larger than {1 << 20} bytes'),
            ("", "EOF"),
            ('[{"country":"DE",', "unexpected EOF"),
            (bad_addr % self.p1.id, 'failed to parse multiaddr "ip4/1.2.3.4": must begin with /'),
            ('[{"AddrInfo":{"ID":""}}]', "failed to parse peer ID: invalid cid: cid too short"),
        ]
        for body, want in cases:
            self.relays(body)
            result = probe(self.svc, "ByQrlRelays")
            self.assertEqual(result["Error"], want, body and body[:60])
            self.assertEqual(result["Help"], world.help_of("ByQrlRelays"))
        # Not one of these runs dialled a relay.
        self.assertEqual(len(self.p1.inbound()), self.seen[0])

    def test_relay_address_by_name(self):
        # A dns4 component is resolved with the host's ordinary resolver (its hosts file).
        self.c.hosts({world.ORIGIN: GOOD, "relay1.quorrel.example": P1_ADDR})
        self.relays([(self.p1.id, ["/dns4/relay1.quorrel.example/tcp/4001"])])
        self.assertNotIn("Error", probe(self.svc, "ByQrlRelays"))
        self.assertGreater(len(self.p1.inbound()), self.seen[0], self.p1.process.log())

    def test_redirect_is_followed(self):
        self.c.hosts({world.ORIGIN: REDIRECT, world.MIRROR: GOOD})
        before = len(world.access_log(self.dir))
        self.relays([(self.p1.id, [self.p1.maddr])])
        self.assertNotIn("Error", probe(self.svc, "ByQrlRelays"))
        log = world.access_log(self.dir)[before:]
        self.assertEqual([line.split()[0] for line in log], [REDIRECT, GOOD], log)
        self.assertEqual([line.split()[-1] for line in log], ["302", "200"], log)
        # The status of the final answer decides.
        self.relays(None)
        self.assertEqual(probe(self.svc, "ByQrlRelays")["Error"], "http status code: 404")

    def test_list_through_the_proxy_of_the_environment(self):
        # The origin is out of the client's reach; the service's HTTPS_PROXY leads there.
        # The relays are dialled directly.
        self.c.hosts({})
        self.relays([(self.p1.id, [self.p1.maddr])])
        env = world.service_env(self.ca)
        env["HTTPS_PROXY"] = f"http://{PROXY}:8888"
        self.svc.process.stop()
        svc = self.c.service(env=env)
        self.addCleanup(svc.process.stop)
        self.assertNotIn("Error", probe(svc, "ByQrlRelays"))
        self.assertIn(f"CONNECT {world.ORIGIN}:443", self.proxy.log())
        self.assertIn(f'{BEHIND_PROXY} "GET /debug/relays HTTP/2.0" 200', world.access_log(self.dir))
        self.assertGreater(len(self.p1.inbound()), self.seen[0])
        # NO_PROXY exempts the origin: a direct attempt, which has no route.
        svc.process.stop()
        env["NO_PROXY"] = ".quorrel.example"
        self.c.hosts({world.ORIGIN: BEHIND_PROXY})
        svc = self.c.service(env=env)
        self.addCleanup(svc.process.stop)
        self.assertEqual(probe(svc, "ByQrlRelays")["Error"],
                         f'Get "{world.RELAYS_URL}": dial tcp {BEHIND_PROXY}:443: connect: network is unreachable')

    # Product deviation: the fetch follows redirects to https locations only
    # (libs/networkdiagnostic/fetch.cpp sets CURLOPT_REDIR_PROTOCOLS_STR "https"), so a
    # redirect to an http location fails with 'Get "http://...": unsupported protocol
    # scheme "http"'. The relay probe's client is a default HTTPS client that follows
    # any redirect (at most 10), and the final answer's status decides: this list should
    # be fetched and the relay reached.
    def test_redirect_to_http_is_refused(self):
        # The list names the peers to trust, so it is never fetched in the clear, also not
        # after a redirect.
        self.c.hosts({world.ORIGIN: REDIRECT_HTTP, world.MIRROR: GOOD})
        self.relays([(self.p1.id, [self.p1.maddr])])
        self.assertEqual(probe(self.svc, "ByQrlRelays").get("Error"),
                         f'Get "http://{world.MIRROR}/debug/relays": unsupported protocol scheme "http"')

    def test_wrong_peer_id_at_a_reachable_address(self):
        # The js peer answers, but it is not the peer the list names.
        self.relays([(PEER_ED, [self.p1.maddr])])
        error = probe(self.svc, "ByQrlRelays")["Error"]
        head = (f"1 error occurred:\n\t* failed to dial: failed to dial {PEER_ED}: all dials failed\n"
                f"  * [{self.p1.maddr}] failed to negotiate security protocol: ")
        self.assertTrue(error.startswith(head), error)
        self.assertIn(self.p1.id, error)
        self.assertTrue(error.endswith("\n\n") and error.count("\n  * ") == 1, error)
        # A trailing /p2p/ naming another peer than the record's: the address is not dialled.
        self.relays([(PEER_ED, [self.p1.full])])
        error = probe(self.svc, "ByQrlRelays")["Error"]
        self.assertEqual(error, f"1 error occurred:\n\t* failed to dial: failed to dial {PEER_ED}: no addresses\n\n")
        # A valid identity without addresses.
        self.relays([(PEER_ED, [])])
        error = probe(self.svc, "ByQrlRelays")["Error"]
        self.assertEqual(error, f"1 error occurred:\n\t* failed to dial: failed to dial {PEER_ED}: no addresses\n\n")
        # A relay without identity is tried all the same.
        self.relays('[{"country":"DE","AddrInfo":null}]')
        self.assertEqual(probe(self.svc, "ByQrlRelays")["Error"],
                         "1 error occurred:\n\t* failed to dial: empty peer ID\n\n")

    def test_browser_going_away_ends_the_attempts(self):
        # Every relay's SYNs are dropped: the dials would wait for their 15 s limit.
        self.relays([(PEER_QM, [f"/ip4/{DROPPED}/tcp/4001"]), (PEER_ED, [f"/ip4/{DROPPED}/tcp/4001"])])
        curl = subprocess.Popen(["ip", "netns", "exec", self.c.name, "curl", "-s", "--max-time", "2",
                                 "http://127.0.0.1:8000/api/ByQrlRelays"], stdout=subprocess.DEVNULL)
        # While the browser waits, the dials are under way.
        dialling = ""
        deadline = time.monotonic() + 1.8
        while not dialling and time.monotonic() < deadline:
            dialling = self.c.run(["ss", "-Htn", "state", "syn-sent", "dst", DROPPED]).stdout.strip()
            time.sleep(0.05)
        self.assertNotEqual(dialling, "", "no dial seen while the request ran")
        self.assertEqual(curl.wait(timeout=30), 28, "curl gave up (timeout) with the probe still running")
        left = time.monotonic()
        pending = None
        while time.monotonic() - left < 5:
            pending = self.c.run(["ss", "-Htn", "state", "syn-sent", "dst", DROPPED]).stdout.strip()
            if not pending:
                break
            time.sleep(0.1)
        self.assertEqual(pending, "", "the attempts still run after the browser left")
        # The service goes on serving, the relay probe included.
        status, _, body = self.svc.get("/list-api")
        self.assertEqual(status, 200)
        self.assertIn("ByQrlRelays", body)
        self.relays([(self.p1.id, [self.p1.maddr])])
        self.assertNotIn("Error", probe(self.svc, "ByQrlRelays"))
        self.assertTrue(self.svc.process.alive())


if __name__ == "__main__":
    unittest.main()
