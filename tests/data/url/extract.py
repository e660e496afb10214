#!/usr/bin/env python3
"""Copies the entries the URL tests use from the URL Standard's shared test
data: the urltestdata.json entries about a special scheme (http, https, ws,
wss, ftp, file), judged as the tests judge them, and toascii.json whole.
Comment strings and entries about other schemes are left out.

Usage: extract.py RESOURCES-FOLDER OUTPUT-FOLDER
"""
import json
import os
import sys

SPECIAL = {"http", "https", "ws", "wss", "ftp", "file"}


def lower_ascii(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def scheme_of(entry):
    """The expected protocol for a success, the input's own scheme for a failure."""
    if "failure" not in entry:
        return entry["protocol"][:-1]
    text = entry["input"]
    start = 0
    while start < len(text) and ord(text[start]) <= 0x20:
        start += 1
    colon = text.find(":", start)
    return "" if colon < 0 else lower_ascii(text[start:colon])


def write(path, data):
    # Lone surrogates (some inputs hold them) cannot be UTF-8: they stay escapes.
    text = json.dumps(data, ensure_ascii=False, indent=2)
    text = "".join("\\u%04X" % ord(c) if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text + "\n")


def main(source, target):
    with open(os.path.join(source, "urltestdata.json"), encoding="utf-8") as f:
        entries = json.load(f)
    used = [e for e in entries if isinstance(e, dict) and scheme_of(e) in SPECIAL]
    write(os.path.join(target, "urltestdata.json"), used)
    with open(os.path.join(source, "toascii.json"), encoding="utf-8") as f:
        toascii = json.load(f)
    write(os.path.join(target, "toascii.json"), [e for e in toascii if isinstance(e, dict)])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
