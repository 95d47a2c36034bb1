"""A client that holds many connections to the service, run inside a lab namespace and
driven over stdin/stdout: one command per line in, one JSON line out.

  open GROUP N KIND   opens N connections to 127.0.0.1:8000 and keeps them as GROUP;
                      KIND "idle" sends nothing, "half" sends half a request head, "used"
                      sends one request and reads its answer (the connection stays open)
                      -> {"opened": N}
  send-half GROUP     sends half a request head on each open connection of GROUP
                      -> {"sent": n}
  request TIMEOUT     one ordinary request on a new connection, bounded by TIMEOUT seconds
                      -> {"status": line, "seconds": s} or {"error": text}
  closed GROUP TIMEOUT  waits until the server has closed every connection of GROUP, at
                      most TIMEOUT seconds -> {"closed": n, "open": n}
  count GROUP         how many connections of GROUP the server has closed so far, without
                      waiting -> {"closed": n, "open": n}
  drop GROUP          closes GROUP's connections from this side -> {"dropped": n}
"""

import json
import resource
import select
import socket
import sys
import time

ADDR = ("127.0.0.1", 8000)
HEAD = b"GET /list-api HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"

groups = {}  # name -> {"open": [sockets], "closed": n}


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_answer(s):
    """Reads one answer with a Content-Length body; returns its status line."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            raise ConnectionError("closed before the answer")
        data += b
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        b = s.recv(65536)
        if not b:
            raise ConnectionError("closed inside the body")
        body += b
    return head.split(b"\r\n")[0].decode()


def open_group(name, n, kind):
    g = groups.setdefault(name, {"open": [], "closed": 0})
    for _ in range(n):
        s = socket.create_connection(ADDR, timeout=30)
        if kind == "half":
            s.sendall(HEAD + b"X-Half: ")
        elif kind == "used":
            s.sendall(HEAD + b"\r\n")
            read_answer(s)
        g["open"].append(s)
    return {"opened": n}


def request(timeout):
    start = time.monotonic()
    try:
        s = socket.create_connection(ADDR, timeout=timeout)
        s.settimeout(max(0.001, timeout - (time.monotonic() - start)))
        s.sendall(HEAD + b"Connection: close\r\n\r\n")
        status = read_answer(s)
        s.close()
        return {"status": status, "seconds": time.monotonic() - start}
    except OSError as e:
        return {"error": f"{type(e).__name__}: {e}", "seconds": time.monotonic() - start}


def reap(g, timeout):
    """Moves connections the server has closed (readable with EOF or reset) out of g."""
    deadline = time.monotonic() + timeout
    while g["open"]:
        poller = select.poll()
        by_fd = {}
        for s in g["open"]:
            poller.register(s.fileno(), select.POLLIN | select.POLLHUP | select.POLLERR)
            by_fd[s.fileno()] = s
        left = max(0.0, deadline - time.monotonic())
        for fd, _ in poller.poll(min(left, 1.0) * 1000):
            s = by_fd[fd]
            try:
                s.setblocking(False)
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:  # bytes instead of the end: not closed; the caller sees it stay open
                continue
            s.close()
            g["open"].remove(s)
            g["closed"] += 1
        if time.monotonic() >= deadline:
            break
    return {"closed": g["closed"], "open": len(g["open"])}


def main():
    raise_limit()
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        try:
            if cmd[0] == "open":
                out = open_group(cmd[1], int(cmd[2]), cmd[3])
            elif cmd[0] == "send-half":
                g = groups.get(cmd[1], {"open": []})
                for s in g["open"]:
                    s.sendall(HEAD + b"X-Half: ")
                out = {"sent": len(g["open"])}
            elif cmd[0] == "request":
                out = request(float(cmd[1]))
            elif cmd[0] == "closed":
                out = reap(groups.setdefault(cmd[1], {"open": [], "closed": 0}), float(cmd[2]))
            elif cmd[0] == "count":
                out = reap(groups.setdefault(cmd[1], {"open": [], "closed": 0}), 0)
            elif cmd[0] == "drop":
                g = groups.pop(cmd[1], {"open": []})
                for s in g["open"]:
                    s.close()
                out = {"dropped": len(g["open"])}
            else:
                out = {"error": f"unknown command {cmd[0]}"}
        except Exception as e:  # reported to the test, which fails on it
            out = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
