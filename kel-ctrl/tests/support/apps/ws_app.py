#!/usr/bin/env python3
"""A scripted WebSocket app: echoes every message; "close-me" closes with 4001 "bye", "drop"
drops the TCP connection. GET /test/requests lists the handshakes it received. Paths:
/reject answers 404; /chat selects "chat" among the offers; /bogus names a subprotocol nobody
offered, /bogusext an extension nobody offered. Accepts permessage-deflate when offered (the
library's default). Prints its port on the first line."""
import asyncio
import http
import json
import sys

import websockets
import websockets.server

handshakes = []
closes = []


async def process_request(path, headers):
    if path == "/test/requests":
        doc = {"handshakes": handshakes, "closes": closes}
        return http.HTTPStatus.OK, [("Content-Type", "application/json")], json.dumps(doc).encode()
    handshakes.append({"path": path, "headers": [[k, v] for k, v in headers.raw_items()]})
    if path.startswith("/reject"):
        return http.HTTPStatus.NOT_FOUND, [], b"no websocket here"
    return None


def extra_headers(path, headers):
    if path.startswith("/bogusext"):
        return [("Sec-WebSocket-Extensions", "x-nobody")]
    if path.startswith("/bogus"):
        return [("Sec-WebSocket-Protocol", "bogus")]
    return []


class Protocol(websockets.server.WebSocketServerProtocol):
    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        if self.path.startswith("/chat") and "chat" in client_subprotocols:
            return "chat"
        return None


async def echo(ws, path):
    try:
        async for message in ws:
            if message == "close-me":
                await ws.close(4001, "bye")
                return
            if message == "drop":
                ws.transport.abort()
                return
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    closes.append({"code": ws.close_code, "reason": ws.close_reason})


async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, process_request=process_request, extra_headers=extra_headers,
                                create_protocol=Protocol, subprotocols=["chat", "superchat"], max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
