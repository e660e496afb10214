#!/usr/bin/env python3
"""A Thread's life over HTTP on loopback: an administrator and two members,
each with its own `serve`. The administrator creates the Thread, adds both
and delivers its commits and Welcomes with `group deliver` (a Welcome target
fails until the member's join receipt is recorded; then the batch is
acknowledged); the members send messages and deliver them to each other;
a removed member can no longer read. Then `group deliver` against small
local servers: a closed port, a reply over curl's size limit, a reply at
the limit, and a peer URL that curl must not expand into several requests.

Usage: ingress_life_test.py PROGRAM"""

import http.server
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e
from pt_e2e import curl

WELCOME = "recipient must import Welcome and return its signed receipt"
DEADLINE = "delivery failed or deadline expired"

run = pt_e2e.Run(sys.argv[1])
admin = pt_e2e.init(run, "admin")
first = pt_e2e.init(run, "first")
second = pt_e2e.init(run, "second")
thread = pt_e2e.create_thread(run, admin)
urls = {}


def serve(person):
    """The person's own ingress (its Thread must exist)."""
    process, port = run.serve(person.dir, thread, admin.identity)
    if port is None:
        run.finish()
    urls[person.identity] = f"http://127.0.0.1:{port}/"


serve(admin)
# Before its join a member has no Thread and so no ingress; the Welcome is
# never sent anyway.
for person in (first, second):
    urls[person.identity] = "http://127.0.0.1:9/"


def peers(*people):
    return json.dumps([{"identity": p.key, "url": urls[p.identity]} for p in people])


def deliver(sender, *recipients, name="deliver"):
    return pt_e2e.group(run, sender, "deliver", thread, admin, peers(*recipients), name=name)


def report(value, delivered, complete, failures, queued=0, name="report"):
    expected = {"batch_delivered": delivered, "complete": complete, "failures": failures,
                "queued_messages": queued}
    run.check(value == expected, f"{name}: {json.dumps(value)[:400]}")


def failure(person, text):
    return {"error": text, "recipient": person.key}


def events(person):
    read = pt_e2e.group(run, person, "read", thread, admin, name=f"read {person.dir}")
    return [bytes(e["payload"]).decode() for e in read["events"]] if read else []


# Adding a member: its Welcome target fails until its join receipt is recorded.
for newcomer, members in ((first, []), (second, [first])):
    added = pt_e2e.add(run, admin, newcomer, thread)
    everyone = [*members, newcomer]
    report(deliver(admin, *everyone), False, False, [failure(newcomer, WELCOME)],
           name="Welcome before the join")
    report(deliver(admin, *everyone), False, False, [failure(newcomer, WELCOME)],
           name="Welcome again, members already recorded")
    joined = pt_e2e.group(run, newcomer, "join", thread, admin, json.dumps(added["welcome"]))
    pt_e2e.confirm(run, admin, thread, admin, added, joined)
    serve(newcomer)
    report(deliver(admin, *everyone), True, True, [], name="after the join receipt")

# Messages both ways between the members, delivered over the ingresses.
pt_e2e.group(run, first, "send", thread, admin, json.dumps("from first"))
report(deliver(first, admin, second), True, True, [], name="first's message")
pt_e2e.group(run, second, "send", thread, admin, json.dumps("from second"))
pt_e2e.group(run, second, "send", thread, admin, json.dumps("second again"))
report(deliver(second, admin, first), True, False, [], queued=0, name="second's first message")
report(deliver(second, admin, first), True, True, [], name="second's queued message")
for person in (admin, first, second):
    run.check(events(person) == ["from first", "from second", "second again"],
              f"events of {person.dir}: {events(person)}")

# The second member is removed: it gets no target, and it cannot read what
# follows even when the packet is handed to it.
pt_e2e.group(run, admin, "remove", thread, admin, json.dumps(second.key))
report(deliver(admin, first, second), True, True, [], name="removal")
sent = pt_e2e.group(run, first, "send", thread, admin, json.dumps("after removal"))
run.check([t["recipient"] for t in sent["targets"]] == [admin.key], "targets after the removal")
report(deliver(first, admin, second), True, True, [], name="message after removal")
status, _, body = curl(int(urls[second.identity].split(":")[2].strip("/")), "/message",
                       json.dumps(sent["batch"][0]).encode())
run.check((status, body) == (400, b'{"error":"refused"}'), f"removed member: {status} {body!r}")
run.check("after removal" not in events(second), "the removed member read a later message")
run.check(events(admin)[-1] == "after removal", "the administrator's events")


# Local servers that are not ingresses.
class Peer(http.server.BaseHTTPRequestHandler):
    reply = b""
    paths = []

    def do_POST(self):
        Peer.paths.append(self.path)
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", str(len(Peer.reply)))
        self.end_headers()
        self.wfile.write(Peer.reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
threading.Thread(target=server.serve_forever, daemon=True).start()
local = f"http://127.0.0.1:{server.server_address[1]}"
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
closed_url = f"http://127.0.0.1:{closed.getsockname()[1]}/"
closed.close()


def deliver_to(url, name):
    config = json.dumps([{"identity": admin.key, "url": url}])
    return pt_e2e.group(run, first, "deliver", thread, admin, config, name=name)


pt_e2e.group(run, first, "send", thread, admin, json.dumps("to strange peers"))
report(deliver_to(closed_url, "closed port"), False, False, [failure(admin, DEADLINE)],
       name="closed port")
Peer.reply = b" " * 40000
report(deliver_to(local, "big reply"), False, False, [failure(admin, DEADLINE)],
       name="a reply over --max-filesize")
Peer.reply = b"{}" + b" " * 32766
report(deliver_to(local, "reply at the bound"), False, False,
       [failure(admin, "wrong receipt recipient")], name="a reply at the bound")
# A reply that is not UTF-8 fails its target; the report still prints.
Peer.reply = b"\xff"
status, out, err = run.run("group", "deliver", first.dir, thread, admin.identity,
                           input=json.dumps([{"identity": admin.key, "url": local}]).encode())
value = json.loads(out) if status == 0 and out.endswith(b"\n") else {}
run.check(err == b"" and value.get("batch_delivered") is False and
          [f["recipient"] for f in value.get("failures", [])] == [admin.key] and
          value["failures"][0]["error"].startswith("syntax error while parsing value"),
          f"a reply of one byte 0xff: {status} {out[:300]!r} {err[:300]!r}")
Peer.reply = b"{}"
Peer.paths.clear()
deliver_to(local + "/{a,b}/[1-3]", "globbing")
run.check(Peer.paths == ["/{a,b}/[1-3]/message"], f"one delivery became {Peer.paths}")
run.refused("a peer URL with @", 1, "duplicate identity or unsupported peer URL",
            "group", "deliver", first.dir, thread, admin.identity,
            input=json.dumps([{"identity": admin.key, "url": local + "@other.example/"}]).encode())
report(deliver(first, admin), True, True, [], name="the real ingress at last")
server.shutdown()

for process in run.servers:
    out, err = run.stop(process)
    run.check(out == b"" and err == b"", f"a serve wrote {out[:80]!r} {err[:80]!r}")
run.finish()
