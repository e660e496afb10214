#!/usr/bin/env python3
"""The README's "A Thread's life" and the script that the tests run as its
walk: every command line of the section's code blocks is a line of the
script, in the same order, so that a README command the program no longer
accepts fails the script's test.

Usage: readme_walk_test.py README SCRIPT"""

import re
import sys

SECTION = "## A Thread's life"


def section_lines(readme):
    """The command lines of the section's indented code blocks, without
    comment lines and without trailing comments."""
    text = readme.split(SECTION + "\n", 1)[1]
    text = re.split(r"^## ", text, maxsplit=1, flags=re.M)[0]
    lines = []
    for line in text.splitlines():
        if not line.startswith("    "):
            continue
        line = re.sub(r"\s{2,}#\s.*$", "", line).strip()
        if line and not line.startswith("#"):
            lines.append(line)
    return lines


def main():
    readme_path, script_path = sys.argv[1:3]
    readme = open(readme_path, encoding="utf-8").read()
    if SECTION + "\n" not in readme:
        print(f"FAIL: no section {SECTION!r} in the README", file=sys.stderr)
        sys.exit(1)
    script = [line.strip() for line in open(script_path, encoding="utf-8").read().splitlines()]
    commands = section_lines(readme)
    if len(commands) < 20:
        print(f"FAIL: only {len(commands)} command lines found in the section", file=sys.stderr)
        sys.exit(1)
    at = 0
    for command in commands:
        try:
            at = script.index(command, at) + 1
        except ValueError:
            print(f"FAIL: README line not in the script at this point: {command}", file=sys.stderr)
            sys.exit(1)
    print("ok")


main()
