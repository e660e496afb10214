#!/usr/bin/env python3
"""Writes checkpoint-secret-tree-width.json: the plaintext Checkpoint of the
compatibility fixture's administrator with the stored width of its current
epoch's secret tree set to 2^31 + 1, which no 32-bit tree can have.

Usage: craft_secret_tree_width.py COMPAT-DIR OUTPUT-FILE
"""
import glob
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

compat, out = sys.argv[1], sys.argv[2]
admin = os.path.join(compat, "admin")
key = open(os.path.join(admin, "wrapping.key"), "rb").read()
sealed = open(glob.glob(os.path.join(admin, "*.thread.enc"))[0], "rb").read()
plain = ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], b"TavixNet/MLSExperimentSnapshot/v1\0")
checkpoint = json.loads(plain)


def varint(data, at):
    """The length of an MLS variable-size vector at `at`, and where its body starts."""
    first = data[at]
    size = 1 << (first >> 6)
    value = first & 0x3F
    for b in data[at + 1:at + size]:
        value = (value << 8) | b
    return value, at + size


def skip_vector(data, at):
    length, body = varint(data, at)
    return body + length


epoch = struct.pack(">Q", len(checkpoint["changes"]))
crafted = 0
for pair in checkpoint["mls"]["values"]:
    name, value = bytes(pair[0]), bytearray(pair[1])
    # EpochKeys of the current epoch: "epoch/" || epoch || group id.
    if not name.startswith(b"epoch/" + epoch):
        continue
    at = 4                       # version, cipher suite
    at = skip_vector(value, at)  # group id
    at += 8                      # epoch
    for _ in range(3):           # tree hash, confirmed transcript hash, extensions
        at = skip_vector(value, at)
    at = skip_vector(value, at)  # sender data secret
    value[at:at + 4] = struct.pack(">I", 2**31 + 1)
    pair[1] = list(value)
    crafted += 1
assert crafted == 1, crafted
with open(out, "w") as f:
    f.write(json.dumps(checkpoint, separators=(",", ":")))
