#!/usr/bin/python3
"""The main road under load, against a running daemon (./scripts/run.sh starts one).

  bench/main_road_load.py parallel [--clients 32] [--count 10]
      N clients at once, each doing create -> execute `true` -> delete of a sandbox_exec shell
      sandbox `count` times over its own keep-alive connection: lifecycles per second, p50/p99
      latency and errors, beside N parallel bare `bwrap ... sh -c true` spawns in the same run.
  bench/main_road_load.py memory [--sandboxes 200]
      The daemon's resident memory (VmRSS from /proc/<pid>/status) before and with that many
      idle sandboxes, and what one more sandbox costs; the sandboxes are deleted afterwards.

  TOVVM_API     the daemon's API (default http://127.0.0.1:34099)
  TOVVM_BEARER  a bearer token, when the API is not in loopback-only mode
  TOVVM_PID     the daemon's pid (default: the process listening on the API's port)
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse

API = urllib.parse.urlsplit(os.environ.get("TOVVM_API", "http://127.0.0.1:34099"))
HEADERS = {"Content-Type": "application/json"}
if os.environ.get("TOVVM_BEARER"):
    HEADERS["Authorization"] = "Bearer " + os.environ["TOVVM_BEARER"]
BWRAP = ["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
         "--unshare-ipc", "--unshare-uts", "--die-with-parent", "--new-session", "--cap-drop", "ALL"]


class Client:
    def __init__(self):
        self.conn = http.client.HTTPConnection(API.hostname, API.port or 80, timeout=120)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body)
        self.conn.request(method, path, body=data, headers=HEADERS)
        resp = self.conn.getresponse()
        text = resp.read()
        if resp.status >= 300:
            raise RuntimeError(f"{method} {path}: {resp.status} {text[:200]!r}")
        return json.loads(text) if text else None

    def create(self):
        return self.call("POST", "/sandboxes", {"name": "bench", "sandbox_type": "shell", "backend_type": "sandboxexec"})["id"]


def lifecycle(client):
    sid = client.create()
    out = client.call("POST", f"/sandboxes/{sid}/execute", {"command": "true"})
    client.call("DELETE", f"/sandboxes/{sid}")
    if out.get("exit_code") != 0:
        raise RuntimeError(f"execute answered {out}")


def measure(n, count, one, make_state):
    latencies, errors = [], []
    lock = threading.Lock()
    barrier = threading.Barrier(n + 1)

    def worker():
        state = make_state()
        barrier.wait()
        for _ in range(count):
            t0 = time.perf_counter()
            try:
                one(state)
                with lock:
                    latencies.append(time.perf_counter() - t0)
            except Exception as e:
                with lock:
                    errors.append(str(e))
                state = make_state()

    threads = [threading.Thread(target=worker) for _ in range(n)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, sorted(latencies), errors


def pct(values, p):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def bare_spawn(_):
    subprocess.run(BWRAP + ["--", "sh", "-c", "true"], check=True, stdin=subprocess.DEVNULL)


def parallel(args):
    wall, lat, errors = measure(args.clients, args.count, lifecycle, Client)
    bare_wall, bare_lat, bare_errors = measure(args.clients, args.count, bare_spawn, lambda: None)
    road_rate = len(lat) / wall
    bare_rate = len(bare_lat) / bare_wall
    print(f"main_road parallel: {args.clients} clients x {args.count}")
    print(f"  create -> execute true -> delete: {road_rate:.1f} lifecycles/s, p50 {pct(lat, 50) * 1000:.1f} ms, "
          f"p99 {pct(lat, 99) * 1000:.1f} ms, errors {len(errors)}")
    print(f"  bare bwrap sh -c true:            {bare_rate:.1f} spawns/s, p50 {pct(bare_lat, 50) * 1000:.1f} ms, "
          f"p99 {pct(bare_lat, 99) * 1000:.1f} ms, errors {len(bare_errors)}")
    print(f"  ratio lifecycles/s to spawns/s: {road_rate / bare_rate:.2f}")
    for e in errors[:5]:
        print(f"  error: {e}", file=sys.stderr)
    return 1 if errors else 0


def daemon_pid():
    if os.environ.get("TOVVM_PID"):
        return int(os.environ["TOVVM_PID"])
    out = subprocess.run(["ss", "-ltnpH", f"sport = :{API.port or 80}"], capture_output=True, text=True).stdout
    m = re.search(r"pid=(\d+)", out)
    if not m:
        sys.exit("main_road memory: cannot find the daemon's pid (set TOVVM_PID)")
    return int(m.group(1))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                out += kids
                todo += kids
        except OSError:
            pass
    return out


def tree_pss_kib(pid):
    """The proportional resident memory (shared pages split between their users) of what the
    daemon started: the sandboxes' confinements."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total


def memory(args):
    pid = daemon_pid()
    client = Client()
    ids = []
    try:
        client.call("GET", "/health")
        before, kids_before = rss_kib(pid), tree_pss_kib(pid)
        for _ in range(args.sandboxes):
            ids.append(client.create())
        time.sleep(1)
        with_n, kids_n = rss_kib(pid), tree_pss_kib(pid)
        ids.append(client.create())
        time.sleep(1)
        one_more, kids_more = rss_kib(pid), tree_pss_kib(pid)
    finally:
        for sid in ids:
            try:
                client.call("DELETE", f"/sandboxes/{sid}")
            except Exception as e:
                print(f"delete {sid}: {e}", file=sys.stderr)
                client = Client()
    print(f"main_road memory: daemon pid {pid}")
    print(f"  resident before:               {before / 1024:.1f} MiB")
    print(f"  with {args.sandboxes} idle sandboxes:      {with_n / 1024:.1f} MiB "
          f"({(with_n - before) / args.sandboxes:.1f} KiB per sandbox)")
    print(f"  one more sandbox:              {one_more - with_n:+d} KiB")
    print(f"  its child processes (the sandboxes' confinements, proportional set size):")
    print(f"    before {kids_before / 1024:.1f} MiB, with {args.sandboxes} {kids_n / 1024:.1f} MiB "
          f"({(kids_n - kids_before) / args.sandboxes:.1f} KiB per sandbox), one more {kids_more - kids_n:+d} KiB")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    par = sub.add_parser("parallel")
    par.add_argument("--clients", type=int, default=32)
    par.add_argument("--count", type=int, default=10)
    mem = sub.add_parser("memory")
    mem.add_argument("--sandboxes", type=int, default=200)
    args = p.parse_args()
    sys.exit(parallel(args) if args.mode == "parallel" else memory(args))


if __name__ == "__main__":
    main()
