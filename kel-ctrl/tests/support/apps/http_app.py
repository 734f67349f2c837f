#!/usr/bin/env python3
"""A scripted HTTP app for forwarding tests: records every request and answers by path.

Prints its port on the first line. GET /test/requests lists what it received (without the
/test/ requests themselves)."""
import json
import time
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

recorded = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        url = urlsplit(self.path)
        if url.path == "/test/requests":
            with lock:
                self.send(200, json.dumps(recorded).encode(), [("Content-Type", "application/json")])
            return
        if url.path == "/drop":
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        body = self.body()
        with lock:
            recorded.append({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.raw_items()],
                "body_length": len(body),
                "peer_port": self.client_address[1],
            })
        q = parse_qs(url.query)
        if url.path == "/redirect":
            self.send(302, b"", [("Location", "/elsewhere")])
        elif url.path == "/notfound":
            doc = json.dumps({"error": "missing", "pad": "x" * 1960}).encode()
            self.send(404, doc, [("Content-Type", "application/json")])
        elif url.path == "/cookies":
            self.send_response(200)
            self.send_header("Set-Cookie", "a=1")
            self.send_header("Set-Cookie", "b=2")
            self.send_header("Connection", "keep-alive")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n0\r\n\r\n")
        elif url.path == "/stream":
            total = int(q.get("bytes", ["0"])[0])
            self.send_response(int(q.get("status", ["200"])[0]))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            piece = b"z" * (1 << 20)
            left = total
            while left > 0:
                n = min(left, len(piece))
                self.wfile.write(piece[:n])
                left -= n
        elif url.path == "/hang":
            # Part of a body, then nothing: notes when the forwarder closes the connection.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.connection.recv(1)
            with lock:
                recorded.append({"event": "hang_closed"})
            self.close_connection = True
        elif url.path == "/silent":
            # No answer at all: notes when the forwarder closes the connection.
            self.connection.recv(1)
            with lock:
                recorded.append({"event": "silent_closed"})
            self.close_connection = True
        elif url.path == "/slow":
            time.sleep(int(q.get("ms", ["0"])[0]) / 1000)
            self.send(200, b"slow", [])
        elif url.path.startswith("/status/"):
            self.send(int(url.path[8:]), b"", [])
        else:
            self.send(200, json.dumps({"ok": True, "path": self.path}).encode(), [("Content-Type", "application/json")])


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
