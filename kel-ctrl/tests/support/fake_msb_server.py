#!/usr/bin/python3
"""A stand-in microsandbox server for tests: JSON-RPC 2.0 over POST /api/v1/rpc on loopback.

Usage: fake_msb_server.py KEY. Prints the port it listens on, then serves until killed.
Requests need `Authorization: Bearer KEY`. Code runs with the real python3 / node. Sandboxes
named fail-start-* fail to start, fail-stop-* to stop and fail-metrics-* fail their metrics;
stopping a sandbox that is not running fails. GET /test/calls lists
the RPC methods received so far (test inspection only).
"""
import json
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY = sys.argv[1]
sandboxes = {}  # (namespace, name) -> {"running": bool, "config": dict}
calls = []
lock = threading.Lock()


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def need(params, key):
    if key not in params:
        raise RpcError(-32602, "missing parameter: " + key)
    return params[key]


def running_sandbox(params):
    key = (need(params, "namespace"), need(params, "sandbox"))
    with lock:
        box = sandboxes.get(key)
    if not box or not box["running"]:
        raise RpcError(-32003, "Sandbox %s is not running" % key[1])
    return box


def run_process(argv, timeout):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return -1, "", "timed out"


def start(params):
    ns, name = need(params, "namespace"), need(params, "sandbox")
    if name.startswith("fail-start"):
        raise RpcError(-32000, "image pull failed for " + name)
    with lock:
        sandboxes[(ns, name)] = {"running": True, "config": params.get("config") or {}}
    return "Sandbox %s started successfully" % name


def stop(params):
    key = (need(params, "namespace"), need(params, "sandbox"))
    if key[1].startswith("fail-stop"):
        raise RpcError(-32000, "stop refused")
    with lock:
        if key not in sandboxes or not sandboxes[key]["running"]:
            raise RpcError(-32003, "Sandbox %s is not running" % key[1])
        sandboxes[key]["running"] = False
    return "Sandbox %s stopped successfully" % key[1]


def repl_run(params):
    running_sandbox(params)
    language, code = need(params, "language"), need(params, "code")
    if language == "python":
        argv = [sys.executable, "-c", code]
    elif language == "nodejs":
        argv = ["node", "-e", code]
    else:
        raise RpcError(-32602, "unsupported language " + language)
    rc, out, err = run_process(argv, params.get("timeout", 30))
    return {"status": "success" if rc == 0 else "error", "language": language, "output": out, "error": err,
            "has_error": rc != 0}


def command_run(params):
    running_sandbox(params)
    command, args = need(params, "command"), params.get("args", [])
    rc, out, err = run_process([command] + args, params.get("timeout", 30))
    return {"command": command, "args": args, "exit_code": rc, "success": rc == 0, "output": out, "error": err}


def metrics(params):
    ns, name = need(params, "namespace"), params.get("sandbox")
    if name and name.startswith("fail-metrics"):
        raise RpcError(-32000, "metrics unavailable")
    out = []
    with lock:
        for (box_ns, box_name), box in sandboxes.items():
            if (ns == "*" or ns == box_ns) and (name is None or name == box_name):
                up = box["running"]
                out.append({"namespace": box_ns, "name": box_name, "running": up, "cpu_usage": 2.5 if up else None,
                            "memory_usage": 64 if up else None, "disk_usage": None})
    return {"sandboxes": out}


METHODS = {"sandbox.start": start, "sandbox.stop": stop, "sandbox.repl.run": repl_run,
           "sandbox.command.run": command_run, "sandbox.metrics.get": metrics}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/api/v1/health":
            self.answer(200, {"message": "Service is healthy"})
        elif self.path == "/test/calls":
            with lock:
                self.answer(200, list(calls))
        else:
            self.answer(404, {"message": "not found"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/api/v1/rpc":
            self.answer(404, {"message": "not found"})
            return
        if self.headers.get("Authorization") != "Bearer " + KEY:
            self.answer(401, {"jsonrpc": "2.0", "id": None,
                              "error": {"code": -32002, "message": "Invalid or missing API key", "data": None}})
            return
        try:
            req = json.loads(body)
        except ValueError:
            self.answer(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error",
                                                                       "data": None}})
            return
        rid = req.get("id")
        method = req.get("method")
        with lock:
            calls.append(method)
        try:
            if req.get("jsonrpc") != "2.0" or not isinstance(req.get("params", {}), dict):
                raise RpcError(-32600, "Invalid request")
            if method not in METHODS:
                raise RpcError(-32601, "Method not found: %s" % method)
            result = METHODS[method](req.get("params", {}))
            self.answer(200, {"jsonrpc": "2.0", "result": result, "id": rid})
        except RpcError as e:
            self.answer(200, {"jsonrpc": "2.0", "error": {"code": e.code, "message": e.message, "data": None},
                              "id": rid})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
