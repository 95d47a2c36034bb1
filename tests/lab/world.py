"""Pieces of a lab world around the real service: the servers behind its built-in names.

- a test CA and an origin certificate (openssl), trusted by the service through
  SSL_CERT_FILE;
- nginx serving https://origin.quorrel.example/debug/relays;
- unbound (plain DNS) with the "_dnsaddr.origin.quorrel.example" TXT records and the
  device-domain probe name;
- coturn answering STUN over TCP on two addresses (RFC 5780 OTHER-ADDRESS);
- js-libp2p peers (tests/p2p/jspeer) with fixed identities, as relays and origin peer;
- headless Chromium (tests/lab/world_page.mjs) that loads the page and reports each line;
- World: all of it in one lab, reached by a client namespace through a gateway, so that
  every probe passes; its methods break one piece at a time.

Every server lives in a namespace the lab made; nothing is linked to the root namespace.
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import lab

SRC = os.environ.get("ND_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JSPEER_DIR = os.path.join(SRC, "tests", "p2p", "jspeer")
JSPEER_NODE = os.path.join(JSPEER_DIR, "node_modules", ".bin", "node")
UI_NODE = os.path.join(SRC, "tests", "ui", "node_modules", ".bin", "node")
PAGE_DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "world_page.mjs")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")

ORIGIN = "origin.quorrel.example"
MIRROR = "mirror.quorrel.example"
STUN_HOST = "stun.quorrel.example"
DEVICE_DOMAIN = "brindo.quorrel.example"
PROBE_HOST = "probe.brindo.quorrel.example"
RELAYS_URL = f"https://{ORIGIN}/debug/relays"

NAMES = ["ByIPv4Routing", "ByIPv6Routing", "BySTUNTCP", "ByQrlRelays", "ByOrigin", "ByDNS"]

# Valid peer identities of no running peer.
PEER_QM = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"
PEER_ED = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"

_GENERAL_SOLUTION = ("Check your GeoIP rules, make sure to bypass Mainland IP for proxy. Configure your proxy to bypass "
                     "\"6.6.6.6\" and \"2000::6666\" as well.\nClash\nAdd the following configuration:\nrules:\n"
                     "  - GEOIP,CN,DIRECT\ntun:\n  route-exclude-address:\n    - 6.6.6.6/32\n    - 2000::6666/128\n")
_ROUTING_SOLUTION = "Android:\nAdd brindo app to excluded packages in Per-app Proxy configuration.\n"
# English help of each probe: (Problem, Solution).
ENGLISH_HELP = {
    "ByIPv4Routing": ("TUN or TPROXY is enabled for IPv4, this may impact brindo connections in unexpected ways.",
                      _ROUTING_SOLUTION),
    "ByIPv6Routing": ("TUN or TPROXY is enabled for IPv6, this may impact direct connections to brindo.",
                      _ROUTING_SOLUTION),
    "BySTUNTCP": ("Cannot connect to STUN server(TCP), direct connection may be impacted.", _GENERAL_SOLUTION),
    "ByQrlRelays": ("Cannot connect to relay servers, you may not be able to connect to brindo outside LAN.",
                    _GENERAL_SOLUTION),
    "ByOrigin": ("Cannot connect to origin server, you may not be able to connect to brindo outside LAN.",
                 _GENERAL_SOLUTION),
    "ByDNS": (f"{DEVICE_DOMAIN} is hijacked, you may not be able to access services in brindo outside APP."
              "(e.g. In browser)",
              f"Configure your proxy to bypass \"*.{DEVICE_DOMAIN}\".\nClash:\nAdd the following configuration:\n"
              f"dns:\n  fake-ip-filter:\n    - \"*.{DEVICE_DOMAIN}\"\n"),
}


_B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def qm_peer_id(n):
    """A valid peer identity (a sha2-256 multihash, "Qm..." in base58btc) made from n."""
    import hashlib
    mh = bytes([0x12, 0x20]) + hashlib.sha256(str(n).encode()).digest()
    num, text = int.from_bytes(mh, "big"), ""
    while num:
        num, r = divmod(num, 58)
        text = _B58[r] + text
    return text


def help_of(name):
    problem, solution = ENGLISH_HELP[name]
    return {"Caveat": "", "Problem": problem, "Solution": solution}


def page_outcome(error, name):
    """The text the page shows under a red line: the error, a line feed, the help as
    JSON.stringify writes it."""
    return error + "\n" + json.dumps(help_of(name), ensure_ascii=False, separators=(",", ":"))


def missing_tools():
    """Why a world cannot be built here, or None."""
    why = lab.available()
    if why:
        return why
    for tool in ("nginx", "unbound", "turnserver", "openssl", "curl"):
        if not shutil.which(tool):
            return f"needs {tool}"
    if not os.path.exists(JSPEER_NODE):
        return "needs tests/p2p/jspeer/node_modules (npm ci there)"
    if not lab.ND_BIN or not os.path.exists(lab.ND_BIN):
        return "needs the service binary in ND_BIN"
    return None


def workdir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o755)
    return d


# ---- certificates ----

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(d, names=(ORIGIN, MIRROR), ca="ca", leaf="origin"):
    """CA.crt (a fresh test CA) and LEAF.crt/LEAF.key for `names` signed by it, in d.
    Returns the CA certificate's path."""
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{ca}.key", "-out", f"{ca}.crt", "-subj", f"/CN=Lab {ca}", "-days", "2",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=d)
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) +
                "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{leaf}.key",
             "-out", f"{leaf}.csr", "-subj", f"/CN={names[0]}", cwd=d)
    _openssl("x509", "-req", "-in", f"{leaf}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
             "-out", f"{leaf}.crt", "-days", "2", "-extfile", "san.ext", cwd=d)
    for name in (f"{ca}.crt", f"{leaf}.crt", f"{leaf}.key"):
        os.chmod(os.path.join(d, name), 0o644)
    return os.path.join(d, f"{ca}.crt")


def service_env(ca):
    """The service's environment: the test CA (when given) as its trusted roots, no proxy."""
    env = {"SSL_CERT_FILE": ca, "SSL_CERT_DIR": ""} if ca else {}
    for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy"):
        env[k] = ""
    return env


# ---- nginx ----

NGINX_CONF = """
worker_processes 1;
error_log {d}/nginx-error.log info;
pid {d}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  log_format lab '$server_addr "$request" $status';
  access_log {d}/access.log lab;
  client_body_temp_path {d}/tmp-body; proxy_temp_path {d}/tmp-proxy; fastcgi_temp_path {d}/tmp-fcgi;
  uwsgi_temp_path {d}/tmp-uwsgi; scgi_temp_path {d}/tmp-scgi;
  default_type application/json;
  root {d}/www;
  ssl_certificate {d}/origin.crt;
  ssl_certificate_key {d}/origin.key;
{servers}}}
"""

# The relay list from www/relays.json; 404 while that file is missing.
SERVE_RELAYS = "location = /debug/relays { try_files /relays.json =404; }"


def nginx(ns, d, sites):
    """nginx in `ns` with one server per (listen, server body) of `sites`: HTTPS on
    ADDR:443 (HTTP/2 offered) with the origin certificate of make_ca(d) when `listen` is
    an IPv4 address, plain HTTP when it is ADDR:PORT. Returns the process once every
    server listens."""
    os.makedirs(os.path.join(d, "www"), exist_ok=True)
    os.chmod(os.path.join(d, "www"), 0o755)
    servers, ports = "", []
    for listen, body in sites:
        if ":" in listen:
            servers += f"  server {{ listen {listen}; {body} }}\n"
            addr, port = listen.split(":")
            ports.append((addr, int(port)))
        else:
            servers += f"  server {{ listen {listen}:443 ssl http2; {body} }}\n"
            ports.append((listen, 443))
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(d=d, servers=servers))
    p = ns.spawn(["nginx", "-c", conf, "-g", "daemon off;"])
    for addr, port in ports:
        ns.wait_tcp(addr, port, timeout=30, process=p)
    return p


# ---- tinyproxy ----

_TINYPROXY_CONF = """
User nobody
Group nogroup
Port 8888
Listen {addr}
Timeout 60
MaxClients 20
Allow {allow}
ConnectPort 443
LogLevel Connect
PidFile "{d}/tinyproxy.pid"
"""


def tinyproxy(ns, d, addr, allow):
    """tinyproxy in `ns` on addr:8888, tunnelling (CONNECT) to port 443 only, for clients
    in the network `allow`. Returns the process once it listens."""
    conf = os.path.join(d, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(_TINYPROXY_CONF.format(d=d, addr=addr, allow=allow))
    os.chmod(conf, 0o644)
    p = ns.spawn(["tinyproxy", "-d", "-c", conf])
    ns.wait_tcp(addr, 8888, timeout=30, process=p)
    return p


def write_relays(d, relays):
    """Serves `relays` (a list of (peer ID, [addresses]) or raw JSON text) as the relay
    list; None removes the file (the origin answers 404)."""
    path = os.path.join(d, "www", "relays.json")
    if relays is None:
        if os.path.exists(path):
            os.unlink(path)
        return
    text = relays if isinstance(relays, str) else json.dumps(
        [{"country": "DE", "AddrInfo": {"ID": pid, "Addrs": list(addrs)}} for pid, addrs in relays])
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)


def access_log(d):
    try:
        with open(os.path.join(d, "access.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# ---- unbound ----

def unbound(ns, d, addr, zone, name="unbound"):
    """unbound with plain DNS on addr:53 answering `zone` (resource records in zone-file
    form); every other name is answered NXDOMAIN at once, so no lookup waits."""
    lines = [
        "server:",
        f'  directory: "{d}"', '  chroot: ""', '  username: ""', f'  pidfile: "{d}/{name}.pid"',
        "  use-syslog: no", '  logfile: ""', "  verbosity: 1", "  do-daemonize: no",
        "  do-ip6: no", "  rrset-roundrobin: no", '  module-config: "iterator"', "  num-threads: 1",
        "  access-control: 0.0.0.0/0 allow",
        f"  interface: {addr}@53",
        '  local-zone: "." static',
    ]
    lines += [f"  local-data: '{rr}'" for rr in zone]
    lines += ["remote-control:", "  control-enable: no"]
    conf = os.path.join(d, f"{name}.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    p = ns.spawn(["unbound", "-d", "-c", conf])
    ns.wait_tcp(addr, 53, timeout=30, process=p)
    return p


def dnsaddr_txt(*multiaddrs, name=ORIGIN):
    return [f'_dnsaddr.{name}. TXT "dnsaddr={m}"' for m in multiaddrs]


# ---- coturn ----

def coturn(ns, d, a1, a2):
    """coturn answering STUN over TCP on a1 and a2, port 3478 (3479 the alternate port)."""
    argv = ["turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--stun-only", "-L", a1, "-L", a2,
            "-p", "3478", "--db", os.path.join(d, "turndb"), "--log-file", "stdout",
            "--pidfile", os.path.join(d, "turnserver.pid")]
    p = ns.spawn(argv)
    ns.wait_tcp(a1, 3478, timeout=30, process=p)
    ns.wait_tcp(a2, 3479, timeout=30, process=p)
    return p


# ---- js-libp2p peers ----

class ServiceWorldCase(unittest.TestCase):
    """A lab world made once per class and the service started afresh for each test.

    setUpClass (the subclass's) sets cls.lab, cls.dir, cls.ca and cls.c (the namespace the
    service runs in); the world is torn down after the class. A subclass that prepares the
    client namespace per test overrides setUp and calls start_service itself."""

    @classmethod
    def build_peers_world(cls, prefix, good, dns, peers, more):
        """The world of the probes against one relay and one origin peer: namespaces client,
        server (at `good`, the relay list's site), dns (at `dns`, the client's resolver) and
        peers (at the addresses `peers`), each linked to the client, with the origin's name
        at `good` in the client's hosts file. more(c, s, d, p) then starts what the class
        serves there; if any of it fails, the lab is closed."""
        cls.dir = workdir(prefix)
        cls.ca = make_ca(cls.dir)
        cls.lab = lab.Lab()
        try:
            c, s, d, p = cls.lab.netns("client"), cls.lab.netns("server"), cls.lab.netns("dns"), cls.lab.netns("peers")
            cls.lab.link(c, ["10.77.0.2/24"], s, [f"{good}/24"])
            cls.lab.link(c, ["10.88.0.2/24"], d, [f"{dns}/24"])
            cls.lab.link(c, ["10.89.0.2/24"], p, [f"{a}/24" for a in peers])
            c.resolv([dns], options="timeout:1 attempts:1")
            c.hosts({ORIGIN: good})
            more(c, s, d, p)
            cls.c, cls.d = c, d
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.start_service()

    def start_service(self):
        self.svc = self.c.service(env=service_env(self.ca))
        self.addCleanup(self.svc.process.stop)


class JsPeer:
    """A js-libp2p peer (tests/p2p/jspeer/peer.mjs) with a fixed identity from `seed`
    (one byte repeated), listening on /ip4/ADDR/tcp/PORT and the multiaddresses of `extra`;
    `args` are further options of peer.mjs (--relay-service, --transports, --security ...)."""

    def __init__(self, ns, addr, port=4001, seed=1, extra=(), args=(), quic_only=False):
        self.ns, self.ip, self.port = ns, addr, port
        # quic_only: QUIC v1 is its one transport, /ip4/ADDR/udp/PORT/quic-v1 its address.
        self.maddr = f"/ip4/{addr}/udp/{port}/quic-v1" if quic_only else f"/ip4/{addr}/tcp/{port}"
        seed_hex = f"{seed:02x}" * 32
        # The peer stops when its standard input closes; a sleeping writer holds it open.
        cmd = (f"sleep 100000 | exec {JSPEER_NODE} {os.path.join(JSPEER_DIR, 'peer.mjs')} "
               f"--seed {seed_hex} --listen {','.join([self.maddr, *extra])} {' '.join(args)}"
               + (" --transports quic" if quic_only else ""))
        self.process = ns.spawn(["sh", "-c", cmd])
        self.id = None

    def wait(self, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for ev in self.events():
                if ev.get("event") == "listening":
                    self.id = ev["peerId"]
                    return self
            if not self.process.alive():
                raise RuntimeError(f"js peer exited: {self.process.log()}")
            time.sleep(0.1)
        raise TimeoutError(f"js peer did not start: {self.process.log()}")

    def events(self):
        out = []
        for line in self.process.log().splitlines():
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def inbound(self):
        """remoteAddr of each inbound connection so far."""
        return [e["remoteAddr"] for e in self.events() if e.get("event") == "connection" and e["direction"] == "inbound"]

    @property
    def full(self):
        return f"{self.maddr}/p2p/{self.id}"


def start_peers(peers):
    """Waits for peers started together (their start-ups overlap)."""
    for p in peers:
        p.wait()
    return peers


# ---- probes through the service ----

def probe(svc, name, timeout=120):
    status, headers, body = svc.get("/api/" + name, timeout=timeout)
    assert status == 200, (status, body)
    return json.loads(body)


def listeners(ns):
    """Local addresses of the TCP listening sockets in `ns`."""
    return sorted(line.split()[3] for line in ns.run(["ss", "-Htln"]).stdout.splitlines())


def error_entries(text):
    """The entries of an error list ("N errors occurred:\\n\\t* a\\n\\t* b\\n\\n"), checking its
    frame; returns the texts after "* "."""
    head, sep, rest = text.partition(":\n\t")
    assert sep and text.endswith("\n\n"), repr(text)
    n = int(head.split()[0])
    assert head == (f"{n} error occurred" if n == 1 else f"{n} errors occurred"), repr(text)
    body = rest[:-2]
    if n == 0:
        assert body == "", repr(text)
        return []
    parts = body.split("\n\t")
    assert len(parts) == n, repr(text)
    assert all(p.startswith("* ") for p in parts), repr(text)
    return [p[2:] for p in parts]


# ---- the browser ----

class Browser:
    """Headless Chromium inside a namespace, driven by world_page.mjs over pipes."""

    def __init__(self, ns):
        env = dict(os.environ)
        env["CHROMIUM"] = CHROMIUM
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, UI_NODE, PAGE_DRIVER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     text=True, env=env, start_new_session=True)

    def load(self, url="http://127.0.0.1:8000/", locale=None, timeout=150):
        """Opens the page (with the browser's language set to `locale`, if given) and waits
        until every line is green or red: [(id, colour, outcome)]."""
        self.proc.stdin.write(url + (f" {locale}" if locale else "") + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError("the page driver did not answer: " + self._err())
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the page driver exited: " + self._err())
        res = json.loads(line)
        if "error" in res:
            raise RuntimeError("page: " + res["error"])
        if locale:
            assert res["language"] == locale, res["language"]
        return [(l["id"], l["color"], l["outcome"]) for l in res["lines"]]

    def _err(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-3000:]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=20)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                os.killpg(self.proc.pid, 9)
                self.proc.wait(timeout=5)


# ---- one world where every probe passes ----

class World:
    """client (service, browser) -- gw (every server, gateway without further routes).

    The gateway forwards and rejects whatever it cannot deliver (TCP reset, ICMP
    unreachable), so the routing probes' targets refuse at once. Its own addresses:
      203.0.113.80  nginx (origin.quorrel.example)   203.0.113.53  unbound
      203.0.113.10, .11  coturn (stun.quorrel.example on .10)
      198.51.100.10:4001  relay peer                 198.51.100.20:4001  origin peer
    """

    CLIENT4, CLIENT6 = "10.10.0.2", "2001:db8:10::2"
    ORIGIN_ADDR, DNS_ADDR = "203.0.113.80", "203.0.113.53"
    STUN1, STUN2 = "203.0.113.10", "203.0.113.11"
    RELAY_ADDR, ORIGIN_PEER_ADDR = "198.51.100.10", "198.51.100.20"
    VNET_ADDR = "fc03:1136:38ff::1234"
    FAKE_IP = "198.18.0.7"

    def __init__(self, l):
        self.lab = l
        self.dir = workdir("ndlab-world-")
        self.ca = make_ca(self.dir)
        self.c, self.gw = l.netns("client"), l.netns("gw")
        l.link(self.c, [f"{self.CLIENT4}/24", f"{self.CLIENT6}/64"], self.gw, ["10.10.0.1/24", "2001:db8:10::1/64"])
        self.c.sh("ip route add default via 10.10.0.1 && ip -6 route add default via 2001:db8:10::1")
        for a in (self.ORIGIN_ADDR, self.DNS_ADDR, self.STUN1, self.STUN2, self.RELAY_ADDR, self.ORIGIN_PEER_ADDR):
            self.gw.sh(f"ip addr add {a}/32 dev lo")
        self.gw.sysctl("net.ipv4.ip_forward", 1)
        self.gw.sysctl("net.ipv6.conf.all.forwarding", 1)
        self.gw.nft("""
table inet gw {
  chain forward_c {
    type filter hook forward priority 0;
    meta l4proto tcp reject with tcp reset
    reject with icmpx type host-unreachable
  }
}""")
        self.c.hosts({ORIGIN: self.ORIGIN_ADDR, STUN_HOST: self.STUN1})
        self.c.resolv([self.DNS_ADDR], options="timeout:1 attempts:1")
        self.relay = JsPeer(self.gw, self.RELAY_ADDR, seed=0x21)
        self.origin_peer = JsPeer(self.gw, self.ORIGIN_PEER_ADDR, seed=0x22)
        self.nginx = nginx(self.gw, self.dir, [(self.ORIGIN_ADDR, SERVE_RELAYS)])
        self.coturn = coturn(self.gw, self.dir, self.STUN1, self.STUN2)
        start_peers([self.relay, self.origin_peer])
        write_relays(self.dir, [(self.relay.id, [self.relay.maddr])])
        self.dns = None
        self.set_dns(self.VNET_ADDR)

    def zone(self, probe_addr):
        rr = f"{PROBE_HOST}. {'AAAA' if ':' in probe_addr else 'A'} {probe_addr}"
        return [rr] + dnsaddr_txt(self.origin_peer.full)

    def set_dns(self, probe_addr):
        """(Re)starts the DNS server with the probe name at `probe_addr`."""
        if self.dns:
            self.dns.stop()
        self.dns = unbound(self.gw, self.dir, self.DNS_ADDR, self.zone(probe_addr))

    def block(self, addr, port):
        """The gateway refuses TCP to addr:port (a reset, at once)."""
        self.gw.nft(f"table inet block {{\n chain in {{\n type filter hook input priority 0;\n"
                    f" ip daddr {addr} tcp dport {port} reject with tcp reset\n }}\n}}\n")

    def unblock(self):
        self.gw.run(["nft", "delete", "table", "inet", "block"])

    def service(self, env=None):
        return self.c.service(env={**service_env(self.ca), **(env or {})})

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
