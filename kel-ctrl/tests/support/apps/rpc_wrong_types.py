#!/usr/bin/env python3
"""A JSON-RPC server whose every answer has members of the wrong type, for client tests.

Prints its port on the first line."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS = {
    "sandbox.start": {"error": {"message": 42, "code": "x"}},
    "sandbox.stop": {"error": {"message": None}},
    "sandbox.repl.run": {"result": {"status": 1, "output": ["a"], "error": {}, "has_error": "no"}},
    "sandbox.metrics.get": {"result": {"sandboxes": [
        {"name": 5},
        "not an object",
        {"name": "sb", "running": "yes", "cpu_usage": "x", "memory_usage": 1e300},
    ]}},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        method = json.loads(self.rfile.read(n)).get("method")
        body = json.dumps(dict(ANSWERS.get(method, {"result": None}), jsonrpc="2.0", id="1")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
