#!/usr/bin/python3
"""Crash consistency of the whole daemon: clients create, update, stop, start, execute in and
delete sandboxes of one back end while the daemon is killed with SIGKILL at random moments and
started again. After each restart every sandbox whose create was answered and that was not
deleted must be found and run a command; none whose delete was answered may come back; every
stored record must parse; no process of a deleted sandbox may be left; no temporary file may
pile up. For the container and VM back ends also: every container (or QEMU process) left running
belongs to a sandbox that has a record, and no sandbox has two. Requests that were in flight at a
kill have an unknown outcome and are not judged.

  bench/chaos.py [--kills 200] [--clients 16] [--seed N]   (bench/chaos.sh sets up the daemon)
  bench/chaos.py --backend docker|apple_container|apple_virt [--image I] [--max-sandboxes N]
  bench/chaos.py --restart-at-scale 200    sandboxes through one TERM and restart instead
  bench/chaos.py --load 200 --clients 64 [--seconds 60] [--rounds N]   commands under load instead

Prints the counts and exits 1 unless lost, resurrected, corrupt and orphans are all 0.
"""
import argparse
import glob
import re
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
SANDBOXES = os.path.join(DATA, "sandboxes")
# Only this run's guests: a test suite or another daemon may run QEMU beside it.
ID_IN_PATH = re.compile(re.escape(SANDBOXES) + r"/([A-Za-z0-9][A-Za-z0-9_.-]*)/")


class Backend:
    """What a run creates and how its engine's objects are found: `owned()` maps a sandbox id to
    the number of engine objects (containers, QEMU processes) that run for it."""

    def __init__(self, name, image, store):
        self.name = name
        self.body = {"name": "chaos", "sandbox_type": "shell",
                     "backend_type": "sandboxexec" if name == "sandbox_exec" else name}
        if image:
            self.body["image"] = image
        if name == "apple_virt":
            self.body.update({"cpus": 1, "memory": "512m"})
        # How long engine objects may take to settle after a restart: a killed daemon's VMs end a
        # moment after it; a container its create left is removed by the next daemon's sweep,
        # which runs again every cleanup period (30 s) for a tool of the dead daemon finishing late.
        self.settle = 45.0 if store else 15.0
        self.env = None
        if store:
            self.env = dict(os.environ)
            with open(os.path.join(store, "env")) as f:
                for line in f:
                    k, _, v = line.strip().removeprefix("export ").partition("=")
                    if k:
                        self.env[k] = v

    def owned(self):
        counts = {}
        if self.env is not None:
            out = subprocess.run(["podman", "ps", "-a", "--format", "{{.Names}}"], env=self.env,
                                 capture_output=True, text=True, check=True).stdout
            for name in out.split():
                counts[name] = counts.get(name, 0) + 1
        elif self.name == "apple_virt":
            for pid, cmd in qemu_processes():
                m = ID_IN_PATH.search(cmd)
                if m:
                    counts[m.group(1)] = counts.get(m.group(1), 0) + 1
        return counts

    def remove(self, sid):
        """Cleans an object the run left behind, so that a failed run leaves the store clean."""
        if self.env is not None:
            subprocess.run(["podman", "rm", "-f", "-t", "0", sid], env=self.env, capture_output=True)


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


def client(world, stop, seed, backend, max_sandboxes, timeout):
    rng = random.Random(seed)
    box = [None]
    while not stop.is_set():
        op = rng.choices(["create", "patch", "stop", "start", "exec", "delete"], [3, 2, 1, 1, 3, 3])[0]
        with world.lock:
            full = len(world.alive | world.uncertain) >= max_sandboxes
        if op == "create" and full:
            op = "exec"
        sid = None if op == "create" else world.pick(rng)
        if op != "create" and sid is None:
            if full:
                time.sleep(0.2)
                continue
            op = "create"
        try:
            if op == "create":
                status, body = call(box, "POST", "/sandboxes", backend.body, timeout)
                if status == 201:
                    with world.lock:
                        world.alive.add(json.loads(body)["id"])
                        world.creates += 1
                else:
                    world.errors.append((None, f"create: {status} {body[:200]!r}"))
            else:
                path = f"/sandboxes/{sid}"
                if op == "patch":
                    status, body = call(box, "PATCH", path, {"name": f"n{rng.randrange(1000)}"}, timeout)
                elif op == "stop":
                    status, body = call(box, "POST", path + "/stop", None, timeout)
                elif op == "start":
                    status, body = call(box, "POST", path + "/start", None, timeout)
                elif op == "exec":
                    status, body = call(box, "POST", path + "/execute", {"command": "echo ok"}, timeout)
                else:
                    status, body = call(box, "DELETE", path, None, timeout)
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


def qemu_processes():
    out = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(d + "/comm") as f:
                if not f.read().startswith("qemu-system"):
                    continue
            with open(d + "/cmdline", "rb") as f:
                out.append((int(os.path.basename(d)), f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            pass
    return out


def recorded():
    return {os.path.basename(os.path.dirname(p)) for p in glob.glob(os.path.join(SANDBOXES, "*", "sandbox.yaml"))}


def check_owners(backend, counts):
    """Every engine object belongs to a sandbox with a record, and to one only, once the count has
    had `backend.settle` seconds to settle."""
    started = time.time()
    while True:
        owned = backend.owned()
        records = recorded()
        strays = sorted(i for i in owned if i not in records)
        twice = sorted(i for i, n in owned.items() if n > 1)
        # A stray whose create marker is still there is being removed by the daemon's sweep, which
        # on a loaded machine takes a while per container: it gets longer.
        pending = [i for i in strays if os.path.exists(os.path.join(SANDBOXES, ".creating", i))]
        waited = time.time() - started
        if not (strays or twice) or waited > 240 or (waited > backend.settle and not pending):
            break
        time.sleep(0.5)
    for sid in strays:
        counts["orphans"] += 1
        print(f"chaos: {backend.name} object {sid} has no record", file=sys.stderr)
        backend.remove(sid)
    for sid in twice:
        counts["owned_twice"] += 1
        print(f"chaos: {backend.name} runs {owned[sid]} objects for {sid}", file=sys.stderr)


def check(world, counts, backend, rng=None, sample=None, timeout=60):
    """Judges the sandboxes; with `sample`, that many of each kind picked at random."""
    check_owners(backend, counts)
    box = [None]
    with world.lock:
        alive = sorted(world.alive - world.uncertain)
        deleted = sorted(world.deleted - world.uncertain)
    if sample is not None:
        alive = rng.sample(alive, min(sample, len(alive)))
        deleted = rng.sample(deleted, min(sample, len(deleted)))
    for sid in alive:
        status, body = call(box, "POST", f"/sandboxes/{sid}/execute", {"command": "echo ok"}, timeout)
        if status != 200 or json.loads(body).get("stdout") != "ok\n":
            counts["lost"] += 1
            print(f"chaos: lost {sid}: {status} {body[:200]!r}", file=sys.stderr)
        else:
            counts["reached"] += 1
    for sid in deleted:
        status, _ = call(box, "GET", f"/sandboxes/{sid}")
        if status != 404 or os.path.exists(os.path.join(DATA, "sandboxes", sid)):
            counts["resurrected"] += 1
            print(f"chaos: {sid} came back after its delete ({status})", file=sys.stderr)
    for path in glob.glob(os.path.join(SANDBOXES, "*", "sandbox.yaml")):
        try:
            with open(path) as f:
                if not isinstance(yaml.safe_load(f), dict):
                    raise ValueError("not a mapping")
        except Exception as e:  # noqa: BLE001 - any failure to read is corruption
            counts["corrupt"] += 1
            print(f"chaos: corrupt {path}: {e}", file=sys.stderr)
    for name in ("proxies.json", "links.json"):
        for path in (os.path.join(DATA, name), os.path.join(SANDBOXES, name)):
            if not os.path.exists(path):
                continue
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


def create_many(box, count, name):
    """`count` sandbox_exec sandboxes; their ids. A refused create ends the run."""
    ids = []
    for _ in range(count):
        status, body = call(box, "POST", "/sandboxes", {"name": name, "sandbox_type": "shell",
                                                        "backend_type": "sandboxexec"})
        if status != 201:
            sys.exit(f"chaos: create answered {status} {body[:200]!r}")
        ids.append(json.loads(body)["id"])
    return ids


def restart_at_scale(count):
    """`count` sandboxes, the daemon stopped with TERM and started: all listed and executable."""
    daemon = Daemon()
    daemon.start()
    box = [None]
    ids = create_many(box, count, "scale")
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


def load(count, clients, seconds, rounds=1):
    """`count` running sandboxes, `clients` clients executing a mix of commands for `seconds`; with
    `rounds`, the whole again in the same daemon, so that memory held for good (a leak) shows as
    growth from round to round and memory the allocator keeps for reuse does not."""
    daemon = Daemon()
    daemon.start()
    box = [None]
    # Large output, bytes that are not UTF-8, a slow command, a quick one.
    mix = [("head -c 1048576 /dev/zero | tr '\\0' a", lambda r: len(r["stdout"]) == 1048576),
           ("printf 'ok\\377\\376'", lambda r: r["stdout"].startswith("ok")),
           ("sleep 2; echo slow", lambda r: r["stdout"] == "slow\n"),
           ("echo quick", lambda r: r["stdout"] == "quick\n")]
    errors, done = [], [0]
    for round_no in range(1, rounds + 1):
        ids = create_many(box, count, "load")
        rss0, fds0 = proc_figures(daemon.proc.pid)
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

        threads = [threading.Thread(target=worker, args=(round_no * 1000 + i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rss1, fds1 = proc_figures(daemon.proc.pid)
        for sid in ids:
            call(box, "DELETE", f"/sandboxes/{sid}")
        rss2, fds2 = proc_figures(daemon.proc.pid)
        trimmed = trimmed_rss(daemon.proc.pid)
        print(f"chaos: load round {round_no}: {done[0]} commands in all from {clients} clients over {count} sandboxes "
              f"in {seconds} s, {len(errors)} errors; resident memory {rss0 // 1024} MiB at start, "
              f"{rss1 // 1024} MiB at the end, {rss2 // 1024} MiB after the deletes"
              + (f" ({trimmed:.0f} MiB once the allocator's free pages are returned)" if trimmed is not None else "")
              + f"; descriptors {fds0} at start, {fds1} at the end, {fds2} after", flush=True)
    daemon.stop()
    for e in errors[:10]:
        print("  " + e)
    sys.exit(1 if errors else 0)


def trimmed_rss(pid):
    """Resident MiB once the allocator has handed its free pages back (malloc_trim through gdb):
    what stays is held, not merely cached by the allocator. None without gdb."""
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int) malloc_trim(0)"],
                       capture_output=True, timeout=60, check=True)
    except (OSError, subprocess.SubprocessError):
        return None
    return proc_figures(pid)[0] / 1024


def sample_figures(pid):
    """Resident MiB and open descriptors; descriptors as the least of a few readings, so that the
    pipes and sockets of requests in flight at that instant do not count."""
    rss, fds = proc_figures(pid)
    for _ in range(4):
        time.sleep(0.1)
        fds = min(fds, proc_figures(pid)[1])
    return rss / 1024, fds


def steady(series, warmup, tolerance=0.10):
    """Whether the figures after the warm-up hold their level: the mean of their last third within
    `tolerance` of the mean of their first third. Single samples swing with the requests in flight
    at that instant (each lifecycle holds a few descriptors); growth shows as a drift."""
    rest = series[warmup:]
    third = len(rest) // 3
    if third == 0:
        return True
    first, last = sum(rest[:third]) / third, sum(rest[-third:]) / third
    return abs(last - first) <= tolerance * first


class Upstream:
    """A loopback HTTP server that the soak's forwards reach (a sandbox's app)."""

    def __init__(self):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the library's name
                body = b"upstream ok\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def soak(backend, minutes, period, clients, timeout):
    """Mixed load for `minutes`: whole lifecycles with a file upload and download and a forward
    through a proxy entry, beside commands in a few long-lived sandboxes. The daemon's resident
    memory and descriptors are sampled every `period` seconds; after the warm-up (the first fifth
    of the samples) both must stay within 10 % of their level."""
    import base64
    daemon = Daemon()
    daemon.start()
    upstream = Upstream()
    mounts = os.path.join(os.path.dirname(DATA), "mounts")
    os.makedirs(mounts, exist_ok=True)
    errors, done = [], {"lifecycles": 0, "commands": 0, "transfers": 0, "forwards": 0}
    end = time.time() + minutes * 60
    counter = [0]
    lock = threading.Lock()

    def create(cbox):
        with lock:
            counter[0] += 1
            n = counter[0]
        host = os.path.join(mounts, str(n))
        os.makedirs(host, exist_ok=True)
        body = dict(backend.body, mounts=[{"host_path": host, "sandbox_path": "/workspace"}])
        status, reply = call(cbox, "POST", "/sandboxes", body, timeout)
        if status != 201:
            raise RuntimeError(f"create: {status} {reply[:200]!r}")
        return json.loads(reply)["id"], host

    def lifecycle(rng, cbox):
        sid, host = create(cbox)
        try:
            status, reply = call(cbox, "POST", f"/sandboxes/{sid}/execute", {"command": "echo ok"}, timeout)
            if status != 200 or json.loads(reply).get("stdout") != "ok\n":
                raise RuntimeError(f"execute: {status} {reply[:200]!r}")
            data = rng.randbytes(rng.randrange(1, 512 * 1024))
            status, reply = call(cbox, "POST", f"/sandboxes/{sid}/files/upload",
                                 {"mount_path": "/workspace", "file_path": "f.bin",
                                  "content": base64.b64encode(data).decode()}, timeout)
            if status >= 300:
                raise RuntimeError(f"upload: {status} {reply[:200]!r}")
            status, reply = call(cbox, "GET", f"/sandboxes/{sid}/files/f.bin?mount_path=/workspace", None, timeout)
            if status != 200 or reply != data:
                raise RuntimeError(f"download: {status}, {len(reply)} bytes for {len(data)}")
            done["transfers"] += 1
            status, reply = call(cbox, "POST", f"/sandboxes/{sid}/proxy", {"port": upstream.port}, timeout)
            if status != 201:
                raise RuntimeError(f"proxy: {status} {reply[:200]!r}")
            sub = json.loads(reply)["subdomain"]
            conn = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=timeout)
            try:
                conn.request("GET", "/", headers={"Host": f"{sub}.localhost"})
                resp = conn.getresponse()
                got = resp.read()
            finally:
                conn.close()
            if resp.status != 200 or got != b"upstream ok\n":
                raise RuntimeError(f"forward: {resp.status} {got[:200]!r}")
            status, reply = call(cbox, "DELETE", f"/sandboxes/{sid}/proxy?subdomain={sub}", None, timeout)
            if status != 204:
                raise RuntimeError(f"proxy delete: {status} {reply[:200]!r}")
            done["forwards"] += 1
        finally:
            status, reply = call(cbox, "DELETE", f"/sandboxes/{sid}", None, timeout)
            if status != 204:
                errors.append(f"delete: {status} {reply[:200]!r}")
            subprocess.run(["rm", "-rf", host])
        done["lifecycles"] += 1

    box = [None]
    kept = [create(box)[0] for _ in range(max(1, clients // 2))]
    mix = ["head -c 262144 /dev/zero | tr '\\0' a", "echo quick", "printf 'ok\\377'", "sleep 1; echo slow"]

    def worker(seed):
        rng = random.Random(seed)
        cbox = [None]
        while time.time() < end:
            try:
                if rng.random() < 0.3:
                    lifecycle(rng, cbox)
                else:
                    status, reply = call(cbox, "POST", f"/sandboxes/{rng.choice(kept)}/execute",
                                         {"command": rng.choice(mix)}, timeout)
                    if status != 200:
                        raise RuntimeError(f"execute: {status} {reply[:200]!r}")
                    done["commands"] += 1
            except (RuntimeError, Down, ValueError) as e:
                errors.append(str(e) if not isinstance(e, Down) else "no answer")
                time.sleep(0.5)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    series = []
    started = time.time()
    print(f"soak: {backend.name}, {clients} clients, {minutes} min, a sample every {period} s", flush=True)
    print("soak: minute  rss_mib  fds", flush=True)
    while time.time() < end:
        rss, fds = sample_figures(daemon.proc.pid)
        series.append((rss, fds))
        print(f"soak: {(time.time() - started) / 60:6.1f}  {rss:7.1f}  {fds:4d}", flush=True)
        time.sleep(max(0.0, min(period, end - time.time())))
    for t in threads:
        t.join()
    rss_end, fds_end = sample_figures(daemon.proc.pid)
    for sid in kept:
        call(box, "DELETE", f"/sandboxes/{sid}", None, timeout)
    time.sleep(1)
    rss_empty, fds_empty = sample_figures(daemon.proc.pid)
    trimmed = trimmed_rss(daemon.proc.pid)
    daemon.stop()
    upstream.server.shutdown()
    warmup = max(1, len(series) // 5)
    rss_s, fds_s = [r for r, _ in series], [f for _, f in series]
    rss_ok, fds_ok = steady(rss_s, warmup), steady(fds_s, warmup)
    print(f"soak: {done['lifecycles']} lifecycles, {done['commands']} commands, {done['transfers']} transfers, "
          f"{done['forwards']} forwards, {len(errors)} errors")
    print(f"soak: resident MiB first {rss_s[0]:.1f}, peak {max(rss_s):.1f}, last {rss_s[-1]:.1f}, "
          f"after the load {rss_end:.1f}, with no sandbox {rss_empty:.1f}"
          + (f", {trimmed:.1f} once the allocator's free pages are returned" if trimmed is not None else ""))
    print(f"soak: descriptors first {fds_s[0]}, peak {max(fds_s)}, last {fds_s[-1]}, after the load {fds_end}, "
          f"with no sandbox {fds_empty}")
    print(f"soak: verdict: resident memory {'steady' if rss_ok else 'GROWS'}, "
          f"descriptors {'steady' if fds_ok else 'GROW'} (after {warmup} warm-up samples: the last third's mean "
          f"within 10 % of the first third's)")
    for e in errors[:10]:
        print("  " + e)
    sys.exit(0 if rss_ok and fds_ok and not errors else 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load", type=int, metavar="N", help="instead of the kills: load over N sandboxes")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=1, help="with --load: the load this many times in one daemon")
    ap.add_argument("--restart-at-scale", type=int, metavar="N",
                    help="instead of the kills: N sandboxes through one TERM and restart")
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--backend", default="sandbox_exec",
                    choices=["sandbox_exec", "docker", "apple_container", "apple_virt"])
    ap.add_argument("--image", help="the sandboxes' image (containers and VMs)")
    ap.add_argument("--max-sandboxes", type=int, default=1 << 30,
                    help="creates wait while this many sandboxes exist (VMs are heavy)")
    ap.add_argument("--interval", type=float, nargs=2, default=[0.2, 1.5], metavar=("MIN", "MAX"),
                    help="seconds of load before each kill, drawn between MIN and MAX")
    ap.add_argument("--timeout", type=float, default=60, help="seconds a request may take")
    ap.add_argument("--soak", type=float, metavar="MINUTES", help="instead of the kills: mixed load for MINUTES")
    ap.add_argument("--period", type=float, default=60, help="seconds between the soak's samples")
    args = ap.parse_args()
    backend = Backend(args.backend, args.image, os.environ.get("CHAOS_STORE"))
    if args.soak:
        soak(backend, args.soak, args.period, args.clients, args.timeout)
    if args.restart_at_scale:
        restart_at_scale(args.restart_at_scale)
    if args.load:
        load(args.load, args.clients, args.seconds, args.rounds)
    rng = random.Random(args.seed)
    world = World()
    daemon = Daemon()
    daemon.start()
    counts = {"kills": 0, "lost": 0, "resurrected": 0, "corrupt": 0, "orphans": 0, "owned_twice": 0,
              "temp_files": 0, "reached": 0}
    started = time.time()
    for k in range(args.kills):
        stop = threading.Event()
        threads = [threading.Thread(target=client, args=(world, stop, args.seed * 1000 + k * 64 + i, backend,
                                                         args.max_sandboxes, args.timeout))
                   for i in range(args.clients)]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(*args.interval))
        daemon.kill()
        counts["kills"] += 1
        stop.set()
        for t in threads:
            t.join()
        daemon.start()
        check(world, counts, backend, rng, 25, args.timeout)
        if k % 20 == 19 or args.kills <= 20:
            print(f"chaos: {k + 1} kills, {world.creates} creates answered, {len(world.alive)} alive, "
                  f"{counts['reached']} reached after restarts, {time.time() - started:.0f} s", flush=True)
    check(world, counts, backend, timeout=args.timeout)
    # Clean up what is left: every sandbox the run made, also those whose create went unanswered.
    box = [None]
    for sid in sorted(world.alive | world.uncertain | recorded()):
        call(box, "DELETE", f"/sandboxes/{sid}", None, args.timeout)
    daemon.stop()
    # Nothing of any sandbox may outlive the daemons that ran it, killed ones included; containers
    # outlive a daemon by design, so for them it is whatever the deletes left.
    time.sleep(0.5)
    procs = sandbox_processes()
    every = world.alive | world.deleted | world.uncertain
    owned = backend.owned()
    left = sorted(sid for sid in every if any(sid in p for p in procs) or sid in owned)
    counts["orphans"] += len(left)
    for sid in left[:10]:
        print(f"chaos: a process of {sid} outlived the daemon", file=sys.stderr)
    for sid in left:
        backend.remove(sid)
    print(f"chaos: {args.backend}: {counts['kills']} kills in {time.time() - started:.0f} s, "
          f"{world.creates} creates acknowledged, {len(world.deleted)} deletes acknowledged, "
          f"{len(world.uncertain)} uncertain; {counts['reached']} commands answered by sandboxes after a restart")
    # A 404 is expected for a sandbox another client deleted meanwhile.
    unexpected = [text for sid, text in world.errors if sid is None or sid not in (world.deleted | world.uncertain)]
    print(f"chaos: lost {counts['lost']}, resurrected {counts['resurrected']}, corrupt {counts['corrupt']}, "
          f"orphans {counts['orphans']}, owned twice {counts['owned_twice']}, "
          f"most temporary files seen {counts['temp_files']}, "
          f"unexpected answers {len(unexpected)}")
    for e in unexpected[:20]:
        print("  " + e)
    bad = counts["lost"] or counts["resurrected"] or counts["corrupt"] or counts["orphans"] or counts["owned_twice"]
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
