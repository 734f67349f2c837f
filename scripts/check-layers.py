#!/usr/bin/env python3
"""Checks, from the #include lines of kel-ctrl/src, that lower folders know nothing of higher ones.

    scripts/check-layers.py [SRC_DIR]

Prints each include that breaks a rule and exits 1 if there is one. A quoted include is
resolved beside the including file first, then from the top of SRC_DIR; one that resolves to
neither (vzlink's and tov_proxy's headers, system headers) is not ours to judge.
"""
import os
import re
import sys

# Each rule: the folders it binds, the folders they may not include, and the files of those
# folders that are still fine (interfaces a lower folder implements for a higher one).
# "*" forbids every folder but the ones listed in `allowed`.
RULES = [
    {
        "name": "back ends know nothing of the manager or the API",
        "from": {"driver"},
        "forbid": {"sandbox", "api"},
    },
    {
        "name": "forwarding, shell sessions, databases and the command queue know nothing of the API",
        "from": {"proxy", "pty_session", "sqlite", "command_queue"},
        "forbid": {"api"},
    },
    {
        "name": "storage knows of the manager only the interfaces it defines for storage",
        "from": {"storage", "persistence"},
        "forbid": {"sandbox"},
        "except": {"sandbox/seams.hpp"},
    },
    {
        "name": "generic helpers include only generic helpers",
        "from": {"utils", "proc", "runtime", "http"},
        "forbid": "*",
        "allowed": {"utils", "proc", "runtime", "http", ""},
        # the crash-safe file writer depends on nothing but the standard library
        "except": {"persistence/durable_file.hpp"},
    },
]

# Includes that break a rule and are on their way out: (including file, included file). None today.
KNOWN = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder(rel):
    """The top folder of a path under src ("" for the files at the top)."""
    head, sep, _ = rel.partition("/")
    return head if sep else ""


def resolve(src, including, target):
    for base in (os.path.dirname(os.path.join(src, including)), src):
        path = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(path):
            rel = os.path.relpath(path, src)
            return None if rel.startswith("..") else rel.replace(os.sep, "/")
    return None


def broken_rule(source, target):
    src_folder, dst_folder = folder(source), folder(target)
    if src_folder == dst_folder:
        return None
    for rule in RULES:
        if src_folder not in rule["from"] or target in rule.get("except", ()):
            continue
        if rule["forbid"] == "*":
            if dst_folder not in rule["allowed"]:
                return rule["name"]
        elif dst_folder in rule["forbid"]:
            return rule["name"]
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "kel-ctrl", "src"))
    faults, seen = [], set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            source = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(src, source, m.group(1))
                    if target is None:
                        continue
                    rule = broken_rule(source, target)
                    if rule is None:
                        continue
                    if (source, target) in KNOWN:
                        seen.add((source, target))
                        continue
                    faults.append(f"{source}:{number}: includes {target}: {rule}")
    for source, target in sorted(KNOWN - seen):
        print(f"note: {source} no longer includes {target}; drop it from KNOWN")
    for fault in sorted(faults):
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run against the layering")
        return 1
    print("includes follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
