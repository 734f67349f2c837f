#!/usr/bin/python3
"""A shell-stream WebSocket client for the peer tests: runs one scenario against the API and
prints its findings as one JSON object."""
import asyncio
import json
import os
import signal
import struct
import subprocess
import sys
import time
import urllib.request

import websockets

BASE = sys.argv[2]  # ws://127.0.0.1:PORT
SANDBOX = sys.argv[3]
ARGS = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}


def url(sandbox=None, prefix="sandboxes"):
    return f"{BASE}/{prefix}/{sandbox or SANDBOX}/shell-stream"


async def connect(sandbox=None, prefix="sandboxes"):
    return await websockets.connect(url(sandbox, prefix), ping_interval=None, max_size=None)


def seq_of(frame):
    return struct.unpack(">Q", frame[1:9])[0]


async def open_session(cols=80, rows=24, sandbox=None):
    ws = await connect(sandbox)
    await ws.send(json.dumps({"type": "init", "cols": cols, "rows": rows}))
    ready = json.loads(await ws.recv())
    return ws, ready


async def collect(ws, until=None, quiet=1.0, limit=30.0, ack=False):
    """Frames until `until` shows up in the output, a text frame, the close, or `quiet` s of
    silence. Returns (binary frames, text frames, closed code or None)."""
    frames, texts, code = [], [], None
    tail = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            m = await asyncio.wait_for(ws.recv(), quiet)
        except asyncio.TimeoutError:
            break
        except websockets.ConnectionClosed as e:
            code = e.rcvd.code if e.rcvd else 1006
            break
        if isinstance(m, bytes):
            frames.append(m)
            if ack:
                await ws.send(json.dumps({"type": "ack", "seq": seq_of(m)}))
            if until:
                tail = (tail + m[9:])[-(len(until) + 8192):]
                if until.encode() in tail:
                    break
        else:
            texts.append(m)
    return frames, texts, code


async def closed_code(ws, limit=60.0):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), limit)
    except websockets.ConnectionClosed as e:
        return e.rcvd.code if e.rcvd else 1006
    except asyncio.TimeoutError:
        return None


async def shell_started(ws):
    """Waits until the login shell runs (its start sets the first terminal size)."""
    await ws.send(b"\x01echo st''arted\n")
    await collect(ws, until="started", quiet=15.0)


def text_of(frames):
    return b"".join(f[9:] for f in frames).decode("utf-8", "replace")


async def ready_exit():
    ws, ready = await open_session()
    first = await ws.recv()
    await ws.send(b"\x01")  # a bare input tag sends nothing
    await ws.send(b"\x02ignored")
    await ws.send(b"\x01exit 3\n")
    frames, texts, code = await collect(ws, quiet=60.0)
    if code is None:
        code = await closed_code(ws)
    return {"ready": ready, "first_head": first[:9].hex() if isinstance(first, bytes) else None,
            "texts": texts, "close": code}


async def resize():
    ws, _ = await open_session()
    await shell_started(ws)
    await ws.send(json.dumps({"type": "resize", "cols": 120, "rows": 40}))
    await asyncio.sleep(0.5)
    await ws.send(b"\x01stty size; echo d''one\n")
    frames, _, _ = await collect(ws, until="done", quiet=10.0)
    out = text_of(frames)
    await ws.close()
    return {"output": out, "sized": "40 120" in out, "stray": "[8;" in out}


async def tail_exit():
    async def one():
        ws, _ = await open_session()
        await ws.send(b"\x01printf 'ta''il%s' Z; exit 7\n")
        frames, texts, code = await collect(ws, until=None, quiet=60.0, limit=120.0)
        out = text_of(frames)
        exit_code = None
        for t in texts:
            j = json.loads(t)
            if j.get("type") == "exit":
                exit_code = j["code"]
        await ws.close()
        return {"tail": "tailZ" in out, "exit": exit_code}
    results = []
    runs, batch = ARGS.get("runs", 50), ARGS.get("batch", 8)
    while len(results) < runs:
        results += await asyncio.gather(*[one() for _ in range(min(batch, runs - len(results)))])
    return {"runs": len(results), "good": sum(1 for r in results if r["tail"] and r["exit"] == 7),
            "bad": [r for r in results if not (r["tail"] and r["exit"] == 7)][:3]}


async def resume():
    ws, ready = await open_session()
    sid = ready["sessionId"]
    await ws.send(b"\x01for i in $(seq 1 40); do echo line$i; sleep 0.02; done; echo fin''ished\n")
    frames, _, _ = await collect(ws, until="finished", quiet=15.0)
    frames += (await collect(ws, quiet=0.5))[0]
    n = seq_of(frames[-1])
    k = n // 2
    await ws.send(json.dumps({"type": "ack", "seq": k}))
    await asyncio.sleep(0.2)
    ws.transport.abort()
    ws2 = await connect()
    await ws2.send(json.dumps({"type": "init", "cols": 80, "rows": 24, "sessionId": sid.upper()}))
    ready2 = json.loads(await ws2.recv())
    replay, _, _ = await collect(ws2, quiet=0.5)
    want = [f for f in frames if seq_of(f) > k]
    # A second client takes the session over: the first is closed.
    ws3 = await connect()
    await ws3.send(json.dumps({"type": "init", "cols": 80, "rows": 24, "sessionId": sid}))
    first_closed = await closed_code(ws2, 5.0)
    ready3 = json.loads(await ws3.recv())
    await ws3.send(b"\x01exit\n")
    await closed_code(ws3)
    return {"n": n, "k": k, "ready2": ready2, "sid": sid,
            "replay_seqs": [seq_of(f) for f in replay], "replay_same": replay == want,
            "first_closed": first_closed, "ready3": ready3}


async def first_frame(send):
    ws = await connect()
    await send(ws)
    texts = []
    code = None
    try:
        while True:
            m = await asyncio.wait_for(ws.recv(), 10.0)
            texts.append(m if isinstance(m, str) else "binary")
    except websockets.ConnectionClosed as e:
        code = e.rcvd.code if e.rcvd else 1006
    except asyncio.TimeoutError:
        pass
    return {"texts": texts, "close": code}


async def opening():
    other = ARGS["other"]
    ws, ready = await open_session()
    live = ready["sessionId"]
    cases = {
        "resize": lambda w: w.send(json.dumps({"type": "resize", "cols": 80, "rows": 24})),
        "binary": lambda w: w.send(b"\x01ls\n"),
        "ping": lambda w: w.ping(),
        "cols": lambda w: w.send(json.dumps({"type": "init", "cols": 70000, "rows": 24})),
        "empty_id": lambda w: w.send(json.dumps({"type": "init", "cols": 80, "rows": 24, "sessionId": ""})),
        "bad_env": lambda w: w.send(json.dumps({"type": "init", "cols": 80, "rows": 24, "env": {"A;B": "x"}})),
        "unknown_id": lambda w: w.send(json.dumps(
            {"type": "init", "cols": 80, "rows": 24, "sessionId": "0b9e4d6c-3a58-4b5e-9d2c-1f0a5e7c8d90"})),
        "not_json": lambda w: w.send("hello"),
        "silent": lambda w: asyncio.sleep(0),
    }
    out = {}
    for name, send in cases.items():
        out[name] = await first_frame(send)
    # The live session's id through another sandbox's route.
    w = await connect(other)
    await w.send(json.dumps({"type": "init", "cols": 80, "rows": 24, "sessionId": live}))
    out["other_route"] = {"texts": [await w.recv()], "close": await closed_code(w)}
    # A null sessionId opens a new session; keys in any order, unknown keys ignored.
    w = await connect(prefix="deployed-sandboxes")
    await w.send('{"cols":80,"sessionId":null,"type":"init","rows":24,"extra":1}')
    out["null_id"] = json.loads(await w.recv())
    await w.send(json.dumps({"type": "init", "cols": 80, "rows": 24}))
    mid = None
    while mid is None:
        m = await w.recv()
        if isinstance(m, str):
            mid = json.loads(m)
    out["mid_init"] = mid
    # close, then input: the session ends without an exit frame.
    await w.send(json.dumps({"type": "close"}))
    await w.send(b"\x01echo hi\n")
    frames, texts, code = await collect(w, quiet=5.0)
    out["close_then_input"] = {"texts": texts, "close": code}
    await ws.send(b"\x01exit\n")
    await closed_code(ws)
    return out


async def limit():
    async def one():
        try:
            ws = await connect()
            await ws.send(json.dumps({"type": "init", "cols": 80, "rows": 24}))
            return ws, json.loads(await ws.recv())
        except Exception as e:  # noqa: BLE001
            return None, {"type": "failed", "why": str(e)}
    got = await asyncio.gather(*[one() for _ in range(20)])
    ready = [w for w, r in got if r.get("type") == "ready"]
    refused = [r for w, r in got if r.get("code") == "too_many_sessions"]
    ninth = await first_frame(lambda w: w.send(json.dumps({"type": "init", "cols": 80, "rows": 24})))
    await ready[0].send(b"\x01exit\n")
    await closed_code(ready[0])
    await asyncio.sleep(0.3)
    after, r = await open_session()
    for w in ready[1:] + [after]:
        await w.send(b"\x01exit\n")
    for w in ready[1:] + [after]:
        await closed_code(w)
    return {"ready": len(ready), "refused": len(refused), "ninth": ninth, "after": r.get("type")}


async def stop():
    a, ra = await open_session()
    b, rb = await open_session()
    await collect(a, quiet=0.5)
    await collect(b, quiet=0.5)
    req = urllib.request.Request(ARGS["stop_url"], method="POST", data=b"")
    status = urllib.request.urlopen(req).status
    fa, ta, ca = await collect(a, quiet=10.0)
    fb, tb, cb = await collect(b, quiet=10.0)
    return {"status": status, "texts": ta + tb, "closes": [ca, cb], "sessions": [ra["sessionId"], rb["sessionId"]]}


async def expired():
    # Resumes each session of ARGS["sessions"]; the first frames of each answer.
    out = []
    for sid in ARGS["sessions"]:
        out.append(await first_frame(lambda w, s=sid: w.send(json.dumps(
            {"type": "init", "cols": 80, "rows": 24, "sessionId": s}))))
    return {"expired": out}


async def idle():
    # A client process that opens a session, reports its id, then stops answering anything.
    child = subprocess.Popen([sys.executable, "-c", f"""
import asyncio, json, sys, websockets
async def main():
    ws = await websockets.connect({url()!r}, ping_interval=None)
    await ws.send(json.dumps({{"type": "init", "cols": 80, "rows": 24}}))
    print(json.loads(await ws.recv())["sessionId"], flush=True)
    await asyncio.sleep(3600)
asyncio.run(main())
"""], stdout=subprocess.PIPE, text=True)
    sid = child.stdout.readline().strip()
    os.kill(child.pid, signal.SIGSTOP)
    await asyncio.sleep(ARGS["wait"])
    r = await first_frame(lambda w: w.send(json.dumps({"type": "init", "cols": 80, "rows": 24, "sessionId": sid})))
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    return {"sid": sid, "after": r}


async def flow():
    ws, _ = await open_session()
    await shell_started(ws)
    await collect(ws, quiet=0.5)
    await ws.send(b"\x01head -c 9000000 /dev/zero | tr '\\0' x; echo; echo fl''owdone\n")
    frames, _, _ = await collect(ws, quiet=2.0)
    before = sum(len(f) - 9 for f in frames)
    last = seq_of(frames[-1])
    await ws.send(json.dumps({"type": "ack", "seq": last}))
    more, _, _ = await collect(ws, until="flowdone", quiet=5.0, ack=True)
    after = sum(len(f) - 9 for f in more)
    await ws.send(b"\x01exit\n")
    await closed_code(ws)
    return {"before": before, "after": after, "done": "flowdone" in text_of(more)}


async def bench():
    """`bytes` of output through the stream, acknowledging as it goes; seconds taken."""
    ws, _ = await open_session()
    await shell_started(ws)
    await collect(ws, quiet=0.5)
    n = ARGS["bytes"]
    start = time.monotonic()
    await ws.send(f"\x01head -c {n} /dev/zero | tr '\\0' x; echo; echo be''nchdone\n".encode())
    total = 0
    tail = b""
    while True:
        m = await ws.recv()
        if isinstance(m, bytes):
            total += len(m) - 9
            tail = (tail + m[9:])[-64:]
            await ws.send(json.dumps({"type": "ack", "seq": seq_of(m)}))
            if b"benchdone" in tail:
                break
    secs = time.monotonic() - start
    await ws.send(b"\x01exit\n")
    await closed_code(ws)
    return {"bytes": total, "seconds": secs}


async def init_only():
    return await first_frame(lambda w: w.send(json.dumps({"type": "init", "cols": 80, "rows": 24})))


SCENARIOS = {f.__name__: f for f in (ready_exit, resize, tail_exit, resume, opening, limit, stop, expired, idle, flow, bench, init_only)}

if __name__ == "__main__":
    print(json.dumps(asyncio.run(SCENARIOS[sys.argv[1]]())))
