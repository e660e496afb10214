#!/usr/bin/env python3
"""relay serve and relay deliver through the relay-server program: a member
serves (its start-up line on standard error only), the administrator
delivers a message to it, the member reads it, and the pass is complete.

Usage: relay_smoke_test.py PROGRAM RELAY-SERVER"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e

LISTENING = re.compile(rb"^private Thread relay listening as ([0-9a-f]{64})\n$")

run = pt_e2e.Run(sys.argv[1])
relay = subprocess.Popen([sys.argv[2], "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
run.servers.append(relay)
relay_url = relay.stdout.readline().decode().strip()
run.check(re.fullmatch(r"http://127\.0\.0\.1:\d+/", relay_url), f"relay address {relay_url!r}")

admin, member, thread, _ = pt_e2e.joined_pair(run)
ids = {p.identity: run.answer("relay identity", "relay", "identity", p.dir) for p in (admin, member)}
config = json.dumps([{"identity": p.key, "transport": ids[p.identity]["transport"],
                      "sender": ids[p.identity]["sender"]} for p in (admin, member)]).encode()

serving = subprocess.Popen([run.program, "relay", "serve", member.dir, thread, admin.identity, relay_url],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
run.servers.append(serving)
serving.stdin.write(config)
serving.stdin.close()
line = serving.stderr.readline()
match = LISTENING.match(line)
run.check(match and match.group(1).decode() == ids[member.identity]["transport"], f"start-up line {line!r}")

pt_e2e.group(run, admin, "send", thread, admin, json.dumps("over the relay"))
report = run.answer("relay deliver", "relay", "deliver", admin.dir, thread, admin.identity, relay_url,
                    input=config)
run.check(report == {"complete": True, "failures": []}, f"report {report}")
events = pt_e2e.group(run, member, "read", thread, admin)["events"]
run.check([bytes(e["payload"]) for e in events] == [b"over the relay"], f"member read {events}")

out, err = run.stop(serving)
run.check(out == b"" and err == b"", f"serve wrote {out[:200]!r} {err[:200]!r}")
run.finish()
