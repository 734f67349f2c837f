#!/usr/bin/env python3
"""Drives one WebSocket scenario against a URL and prints what it saw as one JSON line.
Usage: ws_client.py <scenario> <ws url> [header:value ...]
A scenario prefixed "deflate-" offers permessage-deflate, as the library's defaults and browsers do."""
import asyncio
import json
import os
import sys

import websockets


async def run(scenario, url, headers):
    out = {}
    kwargs = {"extra_headers": headers, "max_size": None, "compression": None}
    if scenario.startswith("deflate-"):
        scenario = scenario[len("deflate-"):]
        del kwargs["compression"]
    if scenario.startswith("proto"):
        kwargs["subprotocols"] = ["chat", "superchat"]
    try:
        async with websockets.connect(url, **kwargs) as ws:
            out["subprotocol"] = ws.subprotocol
            out["key"] = ws.request_headers.get("Sec-WebSocket-Key")
            out["extensions"] = [e.name for e in ws.extensions]
            if scenario == "basic":
                await ws.send("hello")
                out["text"] = await ws.recv()
                blob = bytes(range(256)) * (16 * 4096)
                await ws.send(blob)
                out["binary_ok"] = (await ws.recv()) == blob
                await ws.send(["frag", "ment", "ed"])
                out["fragments"] = await ws.recv()
                pong = await ws.ping(b"p1")
                await asyncio.wait_for(pong, 10)
                out["pong"] = True
                await ws.send("close-me")
                try:
                    await ws.recv()
                except websockets.ConnectionClosed as e:
                    out["close_code"], out["close_reason"] = e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else None
            elif scenario == "big":
                # 16 MiB each: text that compresses well and bytes that do not.
                text = ("0123456789abcdef" * (1 << 20))
                await ws.send(text)
                out["big_text_ok"] = (await ws.recv()) == text
                blob = os.urandom(16 << 20)
                await ws.send(blob)
                out["big_binary_ok"] = (await ws.recv()) == blob
            elif scenario == "client_close":
                await ws.send("x")
                await ws.recv()
                await ws.close(4001, "bye")
                out["close_code"] = ws.close_code
            elif scenario == "drop":
                await ws.send("drop")
                try:
                    await asyncio.wait_for(ws.recv(), 10)
                    out["closed"] = False
                except websockets.ConnectionClosed as e:
                    out["closed"] = True
                    out["close_code"] = e.rcvd.code if e.rcvd else None
    except websockets.InvalidStatusCode as e:
        out["status"] = e.status_code
    except websockets.InvalidHandshake as e:
        out["handshake_error"] = str(e)
    print(json.dumps(out), flush=True)


def main():
    scenario, url = sys.argv[1], sys.argv[2]
    headers = [tuple(h.split(":", 1)) for h in sys.argv[3:]]
    asyncio.run(run(scenario, url, headers))


main()
