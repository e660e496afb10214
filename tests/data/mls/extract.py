#!/usr/bin/env python3
"""Copies the cases the vector runner uses from a folder of the MLS working
group's interoperability test vectors: the cipher-suite-1 cases of every file
whose cases name a suite, and every case of the files that name none.

Usage: extract.py VECTORS-FOLDER OUTPUT-FOLDER
"""
import json
import os
import sys

# The files the runner reads; True where only cipher suite 1 is used.
FILES = {
    "crypto-basics.json": True,
    "deserialization.json": False,
    "key-schedule.json": True,
    "message-protection.json": True,
    "messages.json": False,
    "passive-client-handling-commit.json": True,
    "passive-client-random.json": True,
    "passive-client-welcome.json": True,
    "secret-tree.json": True,
    "transcript-hashes.json": True,
    "tree-math.json": False,
    "tree-operations.json": True,
    "tree-validation.json": True,
    "treekem.json": True,
    "welcome.json": True,
}

source, out = sys.argv[1], sys.argv[2]
for name, suite_only in FILES.items():
    with open(os.path.join(source, name)) as f:
        cases = json.load(f)
    if suite_only:
        cases = [c for c in cases if c.get("cipher_suite") == 1]
    with open(os.path.join(out, name), "w") as f:
        # One case per line.
        f.write("[\n" + ",\n".join(json.dumps(c, separators=(",", ":")) for c in cases) + "\n]\n")
