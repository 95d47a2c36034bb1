"""Checks the Debian package as an owner gets it, on this machine (root):

1. its control fields, its exact file list, modes and owners, and no maintainer scripts
   (it installs nothing else and starts nothing);
2. lintian reports no error on it (the remaining tags are printed); the desktop entry
   passes desktop-file-validate, the user unit systemd-analyze verify;
3. every shared library the program names (linked or loaded on first use) is provided
   by a package in its Depends;
4. `apt-get install ./PACKAGE` installs it and starts nothing; the installed
   /usr/bin/networkdiagnostic serves in a lab namespace (tests/lab/test_package.py);
5. `apt-get purge` leaves none of its files, and dpkg no longer knows it.

Usage: check_package.py PACKAGE.deb. Exit status 0 when every check passed; the package
is purged again whatever happened.
"""

import os
import re
import subprocess
import sys
import tempfile

NAME = "networkdiagnostic"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Every file the package holds, with its mode; directories are only their parents.
FILES = {
    "/usr/bin/networkdiagnostic": 0o755,
    "/usr/lib/systemd/user/networkdiagnostic.service": 0o644,
    "/usr/share/applications/networkdiagnostic.desktop": 0o644,
    "/usr/share/man/man1/networkdiagnostic.1.gz": 0o644,
    "/usr/share/doc/networkdiagnostic/copyright": 0o644,
    "/usr/share/doc/networkdiagnostic/changelog.Debian.gz": 0o644,
}
FIELDS = {"Package": NAME, "Architecture": "amd64", "Section": "net", "Priority": "optional"}

failures = []


def run(argv, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {r.returncode}: {r.stderr}{r.stdout}")
    return r


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def control(deb):
    fields = {}
    key = None
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def contents(deb):
    """{path: (mode, owner, kind)} from the package's data archive."""
    out = {}
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0].lstrip(".").rstrip("/") or "/"
        mode = 0
        for i, c in enumerate(perms[1:10]):
            if c != "-":
                mode |= 1 << (8 - i)
        out[path] = (mode, owner, perms[0])
    return out


def depends_packages(fields):
    names = set()
    for part in re.split(r"[,|]", fields.get("Depends", "")):
        if part.strip():
            names.add(part.split()[0].split(":")[0])
    return names


def check_static(deb):
    fields = control(deb)
    version = fields.get("Version", "")
    check(os.path.basename(deb) == f"{NAME}_{version}_amd64.deb", f"file name {os.path.basename(deb)} names {version}")
    for key, want in FIELDS.items():
        check(fields.get(key) == want, f"{key}: {fields.get(key)!r}, want {want!r}")
    check("libc6" in depends_packages(fields), f"Depends computed from the binary: {fields.get('Depends')}")
    check("Homepage" not in fields, "no Homepage field")

    files = contents(deb)
    regular = {p: v for p, v in files.items() if v[2] != "d"}
    check(set(regular) == set(FILES), f"files: {sorted(regular)}")
    parents = {os.path.dirname(p) for p in FILES}
    for p in list(parents):
        while p != "/":
            p = os.path.dirname(p)
            parents.add(p)
    dirs = {p for p, v in files.items() if v[2] == "d"}
    check(dirs <= parents | {"/"}, f"only the files' own folders: {sorted(dirs - parents)}")
    wrong = [f"{path} {oct(mode)} {owner}" for path, (mode, owner, _kind) in sorted(files.items())
             if mode != FILES.get(path, 0o755) or owner != "root/root"]
    check(wrong == [], f"modes 0644 (0755 for the program and folders), owner root: {wrong}")

    with tempfile.TemporaryDirectory() as d:
        run(["dpkg-deb", "-e", deb, d])
        members = sorted(os.listdir(d))
        check(members == ["control", "md5sums"], f"control members (no maintainer scripts): {members}")

        run(["dpkg-deb", "-x", deb, d + "/root"])
        r = run(["desktop-file-validate", d + "/root/usr/share/applications/networkdiagnostic.desktop"], check=False)
        check(r.returncode == 0 and not r.stdout.strip(), f"desktop-file-validate: {r.stdout}{r.stderr}".strip())

        # Every shared library the program names, linked or loaded on first use, comes
        # from a package that it depends on.
        binary = d + "/root/usr/bin/networkdiagnostic"
        sonames = set(re.findall(r"^lib[A-Za-z0-9_+.-]+\.so\.[0-9]+$", run(["strings", binary]).stdout, re.M))
        needed = set(re.findall(r"NEEDED\s+(\S+)", run(["objdump", "-p", binary]).stdout))
        depends = depends_packages(fields)
        multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
        missing = []
        for soname in sorted(sonames | needed):
            owner = run(["dpkg", "-S", f"*/{multiarch}/{soname}"], check=False).stdout.split(":", 1)[0]
            if owner not in depends:
                missing.append(f"{soname} (from {owner or 'no package'})")
        check(bool(sonames - needed) and not missing,
              f"Depends covers the libraries it links and those it loads ({', '.join(sorted(sonames - needed))}): "
              f"missing {missing}")

    r = run(["lintian", "--fail-on", "error", "--display-info", "--tag-display-limit", "0", deb], check=False)
    print(r.stdout.strip() or "lintian: no tags")
    check(r.returncode == 0, f"lintian reports no error: {r.stderr.strip()}")


def running_programs():
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == "/usr/bin/networkdiagnostic":
                pids.append(pid)
        except OSError:
            pass
    return pids


def check_installed(deb):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Recommends (trusted roots, xdg-open) are other packages: not pulled in here, so that
    # the purge below is checked against this package alone.
    run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", os.path.abspath(deb)], env=env)
    try:
        listed = run(["dpkg", "-L", NAME]).stdout.split()
        check(set(FILES) <= set(listed), "dpkg -L lists every file")
        check(running_programs() == [], "installing started nothing")
        # As a user's service manager would load it (that needs a runtime folder, which
        # root here has none of); an unknown or misplaced key is only warned about, so
        # any output fails too. It also finds the manual page that the unit names.
        with tempfile.TemporaryDirectory() as runtime:
            r = run(["systemd-analyze", "--user", "verify", "/usr/lib/systemd/user/networkdiagnostic.service"],
                    check=False, env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        out = (r.stdout + r.stderr).strip()
        check(r.returncode == 0 and not out, f"systemd-analyze --user verify: {out}")
        r = subprocess.run([sys.executable, "-m", "unittest", "-v", "test_package"], cwd=os.path.join(ROOT, "tests/lab"),
                           env=dict(os.environ, ND_BIN="/usr/bin/networkdiagnostic", ND_SOURCE_DIR=ROOT,
                                    ND_UNIT="/usr/lib/systemd/user/networkdiagnostic.service",
                                    PYTHONPATH=os.path.join(ROOT, "tests/lab")), timeout=300)
        check(r.returncode == 0, "the installed program in a lab namespace (test_package)")
    finally:
        run(["apt-get", "purge", "-y", "-qq", NAME], env=env)
    left = [p for p in listed if os.path.lexists(p) and not os.path.isdir(p)]
    check(left == [], f"purge removed every file: {left}")
    # A folder that is still there belongs to another package too.
    kept = [p for p in listed if os.path.isdir(p) and run(["dpkg", "-S", p], check=False).returncode != 0]
    check(kept == [], f"purge removed every folder of its own: {kept}")
    r = run(["dpkg", "-s", NAME], check=False)
    check(r.returncode != 0 and "not installed" in r.stderr, f"dpkg -s: {r.stderr.strip()}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_package.py PACKAGE.deb")
    deb = sys.argv[1]
    check_static(deb)
    check_installed(deb)
    print(f"package checks: {len(failures)} failed" + "".join(f"\n  {f}" for f in failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
