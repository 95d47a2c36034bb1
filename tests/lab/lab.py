"""The network lab: throw-away Linux network namespaces for tests.

Each Lab makes its own namespaces, veth links, nftables rules and per-namespace
/etc/netns/<name>/{hosts,resolv.conf}, and tears all of it down on exit, also when a
test fails. Namespaces are linked only to each other, never to the root namespace, so no
packet a test sends can leave the machine.

Needs root, iproute2 and nftables.
"""

import itertools
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

ND_BIN = os.environ.get("ND_BIN", "")
ND_BUILD_DIR = os.environ.get("ND_BUILD_DIR", "")

_counter = itertools.count()


def available():
    """Why the lab cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "the lab needs root"
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            return f"the lab needs {tool}"
    return None


def skip_unless_available(cls):
    reason = available()
    return unittest.skipIf(reason is not None, reason or "")(cls)


# What the sanitizers of a test build write when they find a fault: AddressSanitizer and
# LeakSanitizer ("ERROR: AddressSanitizer: heap-use-after-free", "ERROR: LeakSanitizer:
# detected memory leaks"), UndefinedBehaviorSanitizer ("file.cpp:12:5: runtime error: ...")
# and ThreadSanitizer ("WARNING: ThreadSanitizer: data race").
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer:")

# How long a process may take to exit after SIGTERM. The service's exit in a sanitizer
# build runs LeakSanitizer's scan of its heap, which on a loaded two-core machine takes
# seconds; other processes get the time they always had.
SERVICE_EXIT_TIMEOUT = 30
EXIT_TIMEOUT = 5


def sanitizer_report(log):
    """The log from its first sanitizer report on, or None when it holds none."""
    starts = [i for i in (log.find(m) for m in SANITIZER_MARKS) if i >= 0]
    if not starts:
        return None
    start = log.rfind("\n", 0, min(starts)) + 1
    return log[start:start + 20000]


class Process:
    """A background process inside a namespace; its output goes to a log file.

    `expect_exit`, when not None, is the exit status the process must end with when stop()
    sends it SIGTERM; a process that ended before stop(), or with another status, or not
    within its exit timeout, fails stop()."""

    def __init__(self, ns, argv, env=None, expect_exit=None):
        self.ns = ns
        self.argv = argv
        self.expect_exit = expect_exit
        self.stopped = False
        self.logfile = tempfile.NamedTemporaryFile(prefix="ndlab-", suffix=".log", delete=False)
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns.name] + list(argv),
            stdout=self.logfile, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=full_env, start_new_session=True)

    def log(self):
        with open(self.logfile.name, "r", errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=15):
        """Stops the process (SIGTERM, SIGKILL after its exit timeout) and removes its log.

        Raises AssertionError when its log holds a sanitizer report, or when its exit breaks
        `expect_exit`; a second call does nothing."""
        if self.stopped:
            return
        self.stopped = True
        problems = []
        timeout = EXIT_TIMEOUT if self.expect_exit is None else SERVICE_EXIT_TIMEOUT
        if self.proc.poll() is not None:
            if self.expect_exit is not None:
                problems.append(f"exited by itself with status {self.proc.returncode} before it was stopped")
        else:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=timeout)
                if self.expect_exit is not None and sig == 15 and self.proc.returncode != self.expect_exit:
                    problems.append(f"exited with status {self.proc.returncode} on SIGTERM, "
                                    f"not {self.expect_exit}")
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(timeout=5)
                if self.expect_exit is not None:
                    problems.append(f"still ran {timeout} s after SIGTERM; killed")
        try:
            log = self.log()
        except FileNotFoundError:
            log = ""
        report = sanitizer_report(log)
        if report is not None:
            problems.append("sanitizer report in its log:\n" + report)
        elif problems:
            problems.append("log (end):\n" + log[-5000:])
        try:
            os.unlink(self.logfile.name)
        except FileNotFoundError:
            pass
        if problems:
            raise AssertionError(f"{self.argv[0]}: " + "\n".join(problems))


class Service:
    """The product running inside a namespace, answering on 127.0.0.1:8000 there."""

    def __init__(self, ns, binary, env=None, wrapper=()):
        """`wrapper`: a command line that runs the binary (strace, for one)."""
        self.ns = ns
        # Stopped with SIGTERM, the service returns from main: status 0, and the sanitizers
        # of a test build have had their say (stop() fails on their reports). Under a
        # wrapper the status is the wrapper's, so only the reports are looked at.
        self.process = ns.spawn([*wrapper, binary], env=env, expect_exit=None if wrapper else 0)
        ns.wait_tcp("127.0.0.1", 8000, timeout=20, process=self.process)

    def get(self, path, method="GET", timeout=120, headers=None):
        """HTTP through curl inside the namespace: (status, headers dict, body text)."""
        argv = ["curl", "-sS", "-i", "--max-time", str(timeout), "-X", method]
        if method == "HEAD":
            argv = ["curl", "-sS", "-I", "--max-time", str(timeout)]
        for k, v in (headers or {}).items():
            argv += ["-H", f"{k}: {v}"]
        argv.append("http://127.0.0.1:8000" + path)
        out = self.ns.run(argv, timeout=timeout + 10, check=True, text=False).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        return status, hdrs, body.decode("utf-8", errors="replace")

    def log(self):
        return self.process.log()


class Netns:
    def __init__(self, lab, name):
        self.lab = lab
        self.name = name
        self.etc = f"/etc/netns/{name}"

    def sh(self, command, check=True, timeout=30):
        return self.run(["sh", "-c", command], check=check, timeout=timeout)

    def run(self, argv, check=False, timeout=60, text=True, env=None, input=None):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        r = subprocess.run(["ip", "netns", "exec", self.name] + list(argv), capture_output=True,
                           timeout=timeout, text=text, env=full_env, input=input)
        if check and r.returncode != 0:
            raise RuntimeError(f"{self.name}: {shlex.join(argv)} exited {r.returncode}: {r.stderr!s}{r.stdout!s}")
        return r

    def sysctl(self, key, value):
        self.run(["sysctl", "-qw", f"{key}={value}"], check=True)

    def nft(self, ruleset):
        """Loads an nftables ruleset (nft -f syntax) into this namespace."""
        self.run(["nft", "-f", "-"], check=True, input=ruleset)

    def hosts(self, entries, localhost=True):
        """Writes this namespace's /etc/hosts: {name: address or [addresses]}."""
        lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost"] if localhost else []
        for name, addrs in entries.items():
            for a in ([addrs] if isinstance(addrs, str) else addrs):
                lines.append(f"{a} {name}")
        self._write("hosts", "\n".join(lines) + "\n")

    def resolv(self, servers, options="timeout:1 attempts:1", search=None):
        text = "".join(f"nameserver {s}\n" for s in servers)
        if options:
            text += f"options {options}\n"
        if search:
            text += f"search {search}\n"
        self._write("resolv.conf", text)

    def _write(self, fname, text):
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, fname), "w") as f:
            f.write(text)

    def spawn(self, argv, env=None, expect_exit=None):
        p = Process(self, argv, env=env, expect_exit=expect_exit)
        self.lab._processes.append(p)
        return p

    def service(self, binary=None, env=None, wrapper=()):
        return Service(self, binary or ND_BIN, env=env, wrapper=wrapper)

    def wait_tcp(self, host, port, timeout=15, process=None):
        """Waits until host:port accepts TCP connections inside this namespace."""
        deadline = time.monotonic() + timeout
        family = "-6" if ":" in host else "-4"
        probe = (f"import socket,sys\ns=socket.socket(socket.AF_INET{'6' if ':' in host else ''})\n"
                 f"s.settimeout(0.5)\nsys.exit(s.connect_ex(({host!r},{port})))")
        del family
        while time.monotonic() < deadline:
            if process is not None and not process.alive():
                raise RuntimeError(f"{process.argv[0]} exited early: {process.log()}")
            if self.run(["python3", "-c", probe]).returncode == 0:
                return
            time.sleep(0.1)
        raise TimeoutError(f"{self.name}: nothing listens on {host}:{port}" +
                           (f"; log: {process.log()}" if process else ""))


class Lab:
    """A set of namespaces that lives for one `with` block."""

    def __init__(self):
        self.id = f"nd{os.getpid() % 100000}x{next(_counter)}"
        self._ns = []
        self._processes = []
        self._links = itertools.count()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def netns(self, role):
        name = f"{self.id}-{role}"
        subprocess.run(["ip", "netns", "add", name], check=True)
        ns = Netns(self, name)
        self._ns.append(ns)
        ns.run(["ip", "link", "set", "lo", "up"], check=True)
        # No duplicate address detection: addresses, link-local ones included, are usable
        # at once instead of after a second of probing.
        for key in ("all", "default"):
            ns.sysctl(f"net.ipv6.conf.{key}.accept_dad", 0)
            ns.sysctl(f"net.ipv6.conf.{key}.dad_transmits", 0)
        # Each namespace starts with an empty hosts file and resolver configuration, so
        # nothing a test looks up can reach the machine's own resolver.
        ns.hosts({})
        ns.resolv([], options=None)
        return ns

    def link(self, a, a_addrs, b, b_addrs):
        """A veth pair between namespaces a and b, with addresses on each end.

        Returns the interface names (in a, in b). IPv6 duplicate address detection is
        off so addresses are usable at once."""
        n = next(self._links)
        ia, ib = f"v{n}a{os.getpid() % 1000}", f"v{n}b{os.getpid() % 1000}"
        subprocess.run(["ip", "link", "add", ia, "netns", a.name, "type", "veth", "peer", "name", ib,
                        "netns", b.name], check=True)
        for ns, ifname, addrs in ((a, ia, a_addrs), (b, ib, b_addrs)):
            ns.sysctl(f"net.ipv6.conf.{ifname}.accept_dad", 0)
            for addr in ([addrs] if isinstance(addrs, str) else addrs):
                ns.run(["ip", "addr", "add", addr, "dev", ifname, "nodad"] if ":" in addr
                       else ["ip", "addr", "add", addr, "dev", ifname], check=True)
            ns.run(["ip", "link", "set", ifname, "up"], check=True)
        return ia, ib

    def close(self):
        """Stops every process and removes the namespaces; then raises AssertionError with
        the failures of the processes' stops (sanitizer reports, exit statuses), if any."""
        failures = []
        for p in reversed(self._processes):
            try:
                p.stop()
            except AssertionError as e:
                failures.append(str(e))
        self._processes.clear()
        for ns in reversed(self._ns):
            subprocess.run(["ip", "netns", "delete", ns.name], capture_output=True)
            shutil.rmtree(ns.etc, ignore_errors=True)
        self._ns.clear()
        if failures:
            raise AssertionError("processes of the lab:\n" + "\n".join(failures))
