#!/usr/bin/python3
"""A stand-in for wasmtime, wasmer and a WASIX host runner in tests.

Every call appends one JSON line (program name, argv, pid, environment) to calls.jsonl beside
the program's path. A program whose name holds "broken" fails its version probe. Otherwise:
`--version` answers; a module path ending in .wasm that does not exist fails as a runtime does;
a module named *deaf* sleeps without reading stdin; the WASI shell module runs `/bin/sh -s` on stdin; `-lc CMD` runs `/bin/sh -c CMD`; anything
else is a server that sleeps until it is killed.
"""
import json
import os
import sys
import time

name = os.path.basename(sys.argv[0])
argv = sys.argv[1:]
with open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "calls.jsonl"), "a") as log:
    log.write(json.dumps({"name": name, "argv": argv, "pid": os.getpid(), "env": dict(os.environ)}) + "\n")

if argv == ["--version"]:
    if "broken" in name:
        sys.stderr.write("  license check failed  \n")
        sys.exit(3)
    print(name + " 0.0.0-fake")
    sys.exit(0)


def parse(args):
    """The module and its program arguments, for the three argument syntaxes."""
    if args[:1] == ["--wasm"]:
        image, rest, prog = args[1], args[2:], []
        while rest:
            if rest[0] != "--arg":
                sys.exit("unexpected argument " + rest[0])
            prog.append(rest[1])
            rest = rest[2:]
        return image, prog
    if args[:1] != ["run"]:
        sys.exit("unknown command")
    rest = args[1:]
    if rest and rest[0].startswith("-S"):  # wasmtime: run -S... --dir a::b ... MODULE ARGS...
        while rest and rest[0].startswith("-S"):
            rest = rest[1:]
        while rest[:1] == ["--dir"]:
            rest = rest[2:]
        return rest[0], rest[1:]
    image, rest = rest[0], rest[1:]  # wasmer: run IMAGE --net --volume a:b ... [-- ARGS...]
    if rest[:1] == ["--net"]:
        rest = rest[1:]
    while rest[:1] == ["--volume"]:
        rest = rest[2:]
    if rest[:1] == ["--"]:
        rest = rest[1:]
    return image, rest


image, prog = parse(argv)
if image.endswith(".wasm") and not os.path.exists(image):
    sys.stderr.write("Error: failed to read input file: %s: No such file or directory\n" % image)
    sys.exit(1)
if "deaf" in image.lower():  # a module that never reads its input
    while True:
        time.sleep(3600)
if "wasi-p2-shell" in image.lower():
    os.execv("/bin/sh", ["sh", "-s"])
if prog[:1] == ["-lc"] and len(prog) == 2:
    os.execv("/bin/sh", ["sh", "-c", prog[1]])
while True:
    time.sleep(3600)
