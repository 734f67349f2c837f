#!/usr/bin/python3
"""Crash consistency of the whole daemon: clients create, update, stop, start, execute in and
delete sandbox_exec sandboxes while the daemon is killed with SIGKILL at random moments and
started again. After each restart every sandbox whose create was answered and that was not
deleted must be found and run a command; none whose delete was answered may come back; every
stored record must parse; no process of a deleted sandbox may be left; no temporary file may
pile up. Requests that were in flight at a kill have an unknown outcome and are not judged.

  bench/chaos.py [--kills 200] [--clients 16] [--seed N]   (bench/chaos.sh sets up the daemon)
  bench/chaos.py --restart-at-scale 200    sandboxes through one TERM and restart instead
  bench/chaos.py --load 200 --clients 64 [--seconds 60]   commands under load instead

Prints the counts and exits 1 unless lost, resurrected, corrupt and orphans are all 0.
"""
import argparse
import glob
import http.client
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import yaml

API_PORT = int(os.environ["CHAOS_PORT"])
DATA = os.environ["KEL_DATA_DIR"]
DAEMON = os.environ["CHAOS_DAEMON"]
LOG = os.environ["CHAOS_LOG"]
HEADERS = {"Content-Type": "application/json"}


class Down(Exception):
    """The daemon did not answer: the request's outcome is unknown."""


def call(conn_box, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body)
    for _ in range(2):
        if conn_box[0] is None:
            conn_box[0] = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=timeout)
        try:
            conn_box[0].request(method, path, body=data, headers=HEADERS)
            resp = conn_box[0].getresponse()
            return resp.status, resp.read()
        except (OSError, http.client.HTTPException):
            conn_box[0].close()
            conn_box[0] = None
            # A kept-alive connection the daemon closed between requests: once more, fresh.
            continue
    raise Down()


class World:
    def __init__(self):
        self.lock = threading.Lock()
        self.alive = set()      # create answered, no delete answered
        self.deleted = set()    # delete answered 204
        self.uncertain = set()  # some request's outcome unknown: not judged
        self.creates = 0
        self.errors = []        # answers no kill explains

    def pick(self, rng):
        with self.lock:
            pool = sorted(self.alive - self.uncertain)
        return rng.choice(pool) if pool else None


class Daemon:
    def __init__(self):
        self.proc = None
        self.log = open(LOG, "ab")

    def start(self):
        self.proc = subprocess.Popen([DAEMON, "--api-port", str(API_PORT)], stdout=self.log, stderr=self.log)
        box = [None]
        for _ in range(600):
            try:
                status, _ = call(box, "GET", "/health", timeout=2)
                if status == 200:
                    return
            except Down:
                pass
            if self.proc.poll() is not None:
                sys.exit(f"chaos: the daemon exited with {self.proc.returncode} at start (see {LOG})")
            time.sleep(0.05)
        sys.exit("chaos: the daemon did not answer /health")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.kill()


def client(world, stop, seed):
    rng = random.Random(seed)
    box = [None]
    while not stop.is_set():
        op = rng.choices(["create", "patch", "stop", "start", "exec", "delete"], [3, 2, 1, 1, 3, 3])[0]
        sid = None if op == "create" else world.pick(rng)
        if op != "create" and sid is None:
            op = "create"
        try:
            if op == "create":
                status, body = call(box, "POST", "/sandboxes",
                                    {"name": "chaos", "sandbox_type": "shell", "backend_type": "sandboxexec"})
                if status == 201:
                    with world.lock:
                        world.alive.add(json.loads(body)["id"])
                        world.creates += 1
                else:
                    world.errors.append((None, f"create: {status} {body[:200]!r}"))
            else:
                path = f"/sandboxes/{sid}"
                if op == "patch":
                    status, body = call(box, "PATCH", path, {"name": f"n{rng.randrange(1000)}"})
                elif op == "stop":
                    status, body = call(box, "POST", path + "/stop")
                elif op == "start":
                    status, body = call(box, "POST", path + "/start")
                elif op == "exec":
                    status, body = call(box, "POST", path + "/execute", {"command": "echo ok"})
                else:
                    status, body = call(box, "DELETE", path)
                    if status == 204:
                        with world.lock:
                            world.alive.discard(sid)
                            world.deleted.add(sid)
                        continue
                # Stop of a stopped sandbox and start of a running one answer 4xx by design.
                if status >= 500 or (status >= 400 and op not in ("stop", "start")):
                    world.errors.append((sid if status == 404 else None, f"{op} {sid}: {status} {body[:200]!r}"))
        except Down:
            if sid:
                with world.lock:
                    world.uncertain.add(sid)
            time.sleep(0.05)


def sandbox_processes():
    """Command lines of every process, for the orphan check."""
    out = []
    for d in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(d, "rb") as f:
                out.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return out


def check(world, counts, rng=None, sample=None):
    """Judges the sandboxes; with `sample`, that many of each kind picked at random."""
    box = [None]
    with world.lock:
        alive = sorted(world.alive - world.uncertain)
        deleted = sorted(world.deleted - world.uncertain)
    if sample is not None:
        alive = rng.sample(alive, min(sample, len(alive)))
        deleted = rng.sample(deleted, min(sample, len(deleted)))
    for sid in alive:
        status, body = call(box, "POST", f"/sandboxes/{sid}/execute", {"command": "echo ok"})
        if status != 200 or json.loads(body).get("stdout") != "ok\n":
            counts["lost"] += 1
            print(f"chaos: lost {sid}: {status} {body[:200]!r}", file=sys.stderr)
    for sid in deleted:
        status, _ = call(box, "GET", f"/sandboxes/{sid}")
        if status != 404 or os.path.exists(os.path.join(DATA, "sandboxes", sid)):
            counts["resurrected"] += 1
            print(f"chaos: {sid} came back after its delete ({status})", file=sys.stderr)
    for path in glob.glob(os.path.join(DATA, "sandboxes", "*", "sandbox.yaml")):
        try:
            with open(path) as f:
                if not isinstance(yaml.safe_load(f), dict):
                    raise ValueError("not a mapping")
        except Exception as e:  # noqa: BLE001 - any failure to read is corruption
            counts["corrupt"] += 1
            print(f"chaos: corrupt {path}: {e}", file=sys.stderr)
    for name in ("proxies.json", "links.json"):
        path = os.path.join(DATA, name)
        if os.path.exists(path):
            try:
                with open(path) as f:
                    json.load(f)
            except ValueError as e:
                counts["corrupt"] += 1
                print(f"chaos: corrupt {path}: {e}", file=sys.stderr)
    procs = sandbox_processes()
    for sid in deleted:
        if any(sid in p for p in procs):
            counts["orphans"] += 1
            print(f"chaos: a process of deleted {sid} is left", file=sys.stderr)
    temps = [p for p in glob.glob(os.path.join(DATA, "**", "*"), recursive=True)
             if p.endswith(".tmp") or ".part-" in os.path.basename(p)]
    counts["temp_files"] = max(counts["temp_files"], len(temps))


def restart_at_scale(count):
    """`count` sandboxes, the daemon stopped with TERM and started: all listed and executable."""
    daemon = Daemon()
    daemon.start()
    box = [None]
    ids = []
    for _ in range(count):
        status, body = call(box, "POST", "/sandboxes", {"name": "scale", "sandbox_type": "shell",
                                                        "backend_type": "sandboxexec"})
        if status != 201:
            sys.exit(f"chaos: create answered {status} {body[:200]!r}")
        ids.append(json.loads(body)["id"])
    daemon.stop()
    t0 = time.time()
    daemon.start()
    t_up = time.time() - t0
    box = [None]
    # Running ones in the listing, stopped ones in the inactive listing's pages.
    status, body = call(box, "GET", "/sandboxes")
    listed = {s["id"] for s in json.loads(body)} if status == 200 else set()
    cursor = None
    while True:
        query = "?count=100" + (f"&cursor={cursor}" if cursor else "")
        status, body = call(box, "GET", "/sandboxes/inactive" + query)
        if status != 200:
            break
        page = json.loads(body)
        listed |= {s["id"] for s in page["sandboxes"]}
        cursor = page["next_cursor"]
        if not cursor:
            break
    t_listed = time.time() - t0
    missing = [i for i in ids if i not in listed]
    failed = 0
    for sid in ids:
        status, body = call(box, "POST", f"/sandboxes/{sid}/execute", {"command": "echo ok"})
        if status != 200 or json.loads(body).get("stdout") != "ok\n":
            failed += 1
    t_all = time.time() - t0
    for sid in ids:
        call(box, "DELETE", f"/sandboxes/{sid}")
    daemon.stop()
    print(f"chaos: restart with {count} sandboxes: health after {t_up:.2f} s, listed after {t_listed:.2f} s, "
          f"all executed after {t_all:.2f} s; not listed {len(missing)}, not executable {failed}")
    sys.exit(1 if missing or failed else 0)


def proc_figures(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def load(count, clients, seconds):
    """`count` running sandboxes, `clients` clients executing a mix of commands for `seconds`."""
    daemon = Daemon()
    daemon.start()
    box = [None]
    ids = []
    for _ in range(count):
        status, body = call(box, "POST", "/sandboxes", {"name": "load", "sandbox_type": "shell",
                                                        "backend_type": "sandboxexec"})
        if status != 201:
            sys.exit(f"chaos: create answered {status} {body[:200]!r}")
        ids.append(json.loads(body)["id"])
    # Large output, bytes that are not UTF-8, a slow command, a quick one.
    mix = [("head -c 1048576 /dev/zero | tr '\\0' a", lambda r: len(r["stdout"]) == 1048576),
           ("printf 'ok\\377\\376'", lambda r: r["stdout"].startswith("ok")),
           ("sleep 2; echo slow", lambda r: r["stdout"] == "slow\n"),
           ("echo quick", lambda r: r["stdout"] == "quick\n")]
    rss0, fds0 = proc_figures(daemon.proc.pid)
    errors, done = [], [0]
    end = time.time() + seconds

    def worker(seed):
        rng = random.Random(seed)
        cbox = [None]
        while time.time() < end:
            command, ok = rng.choice(mix)
            sid = rng.choice(ids)
            try:
                status, body = call(cbox, "POST", f"/sandboxes/{sid}/execute", {"command": command}, timeout=120)
                if status != 200 or not ok(json.loads(body)):
                    errors.append(f"{command}: {status} {body[:120]!r}")
            except Down:
                errors.append(f"{command}: no answer")
            done[0] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rss1, fds1 = proc_figures(daemon.proc.pid)
    for sid in ids:
        call(box, "DELETE", f"/sandboxes/{sid}")
    rss2, fds2 = proc_figures(daemon.proc.pid)
    daemon.stop()
    print(f"chaos: load: {done[0]} commands from {clients} clients over {count} sandboxes in {seconds} s, "
          f"{len(errors)} errors; resident memory {rss0 // 1024} MiB at start, {rss1 // 1024} MiB at the end, "
          f"{rss2 // 1024} MiB after the deletes; descriptors {fds0} at start, {fds1} at the end, {fds2} after")
    for e in errors[:10]:
        print("  " + e)
    sys.exit(1 if errors else 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load", type=int, metavar="N", help="instead of the kills: load over N sandboxes")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--restart-at-scale", type=int, metavar="N",
                    help="instead of the kills: N sandboxes through one TERM and restart")
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if args.restart_at_scale:
        restart_at_scale(args.restart_at_scale)
    if args.load:
        load(args.load, args.clients, args.seconds)
    rng = random.Random(args.seed)
    world = World()
    daemon = Daemon()
    daemon.start()
    counts = {"kills": 0, "lost": 0, "resurrected": 0, "corrupt": 0, "orphans": 0, "temp_files": 0}
    started = time.time()
    for k in range(args.kills):
        stop = threading.Event()
        threads = [threading.Thread(target=client, args=(world, stop, args.seed * 1000 + k * 64 + i))
                   for i in range(args.clients)]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.2, 1.5))
        daemon.kill()
        counts["kills"] += 1
        stop.set()
        for t in threads:
            t.join()
        daemon.start()
        check(world, counts, rng, 25)
        if k % 20 == 19:
            print(f"chaos: {k + 1} kills, {world.creates} creates answered, {len(world.alive)} alive", flush=True)
    check(world, counts)
    # Clean up what is left.
    box = [None]
    for sid in sorted(world.alive | world.uncertain):
        call(box, "DELETE", f"/sandboxes/{sid}")
    daemon.stop()
    # Nothing of any sandbox may outlive the daemons that ran it, killed ones included.
    time.sleep(0.5)
    procs = sandbox_processes()
    every = world.alive | world.deleted | world.uncertain
    left = [sid for sid in every if any(sid in p for p in procs)]
    counts["orphans"] += len(left)
    for sid in left[:10]:
        print(f"chaos: a process of {sid} outlived the daemon", file=sys.stderr)
    print(f"chaos: {counts['kills']} kills in {time.time() - started:.0f} s, {world.creates} creates acknowledged, "
          f"{len(world.deleted)} deletes acknowledged, {len(world.uncertain)} uncertain")
    # A 404 is expected for a sandbox another client deleted meanwhile.
    unexpected = [text for sid, text in world.errors if sid is None or sid not in (world.deleted | world.uncertain)]
    print(f"chaos: lost {counts['lost']}, resurrected {counts['resurrected']}, corrupt {counts['corrupt']}, "
          f"orphans {counts['orphans']}, most temporary files seen {counts['temp_files']}, "
          f"unexpected answers {len(unexpected)}")
    for e in unexpected[:20]:
        print("  " + e)
    bad = counts["lost"] or counts["resurrected"] or counts["corrupt"] or counts["orphans"]
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
