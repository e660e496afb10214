#!/usr/bin/env python3
"""Faults of the ingress through the built program: 64 idle connections hold
every slot (a 65th is closed at once, the 64 are closed about 5 seconds
after their accept, then the service answers normally), and a `serve` killed
with SIGKILL in the middle of a request leaves a Thread that the next `serve`
opens, with the message applied whole or not at all.

Usage: ingress_faults_test.py PROGRAM"""

import json
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e
from pt_e2e import curl

run = pt_e2e.Run(sys.argv[1])
admin, member, thread, added = pt_e2e.joined_pair(run)


def closed_within(sock, seconds):
    """True when the peer closes (or resets) the connection within `seconds`."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return False
        try:
            if sock.recv(4096) == b"":
                return True
        except ConnectionResetError:
            return True


# Every slot held by an idle client.
process, port = run.serve(member.dir, thread, admin.identity)
if port is None:
    run.finish()
idle = []
opened = time.monotonic()
for _ in range(64):
    idle.append(socket.create_connection(("127.0.0.1", port)))
newcomer = socket.create_connection(("127.0.0.1", port))
run.check(closed_within(newcomer, 1.5), "the 65th connection was not closed at once")
newcomer.close()
for i, sock in enumerate(idle):
    run.check(closed_within(sock, opened + 8 - time.monotonic()), f"idle connection {i} still open")
    sock.close()
elapsed = time.monotonic() - opened
run.check(4.5 <= elapsed <= 8, f"idle connections closed after {elapsed:.2f} s")
status, _, _ = curl(port, "/", b"[]")
run.check(status == 404, f"after the idle clients: {status}")
status, _, body = curl(port, "/message", b"[1]", http2=True)
run.check((status, body) == (400, b'{"error":"refused"}'), f"after the idle clients: {status} {body!r}")
run.stop(process)


def post_raw(port, body):
    """Sends one POST /message and leaves the connection open."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"POST /message HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return sock


# Killed at various moments of a receive: never half applied.
events = 0
for delay in (0, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.008, 0.012, 0.02, 0.04):
    sent = pt_e2e.group(run, admin, "send", thread, admin, json.dumps(f"message after {delay}"))
    if sent is None:
        break
    packet = json.dumps(sent["batch"][0]).encode()
    process, port = run.serve(member.dir, thread, admin.identity)
    if port is None:
        break
    sock = post_raw(port, packet)
    time.sleep(delay)
    run.stop(process)
    sock.close()
    read = pt_e2e.group(run, member, "read", thread, admin, name=f"read after kill at {delay}")
    if read is None:
        break
    run.check(len(read["events"]) in (events, events + 1), f"kill at {delay}: {len(read['events'])} events")
    # The next serve opens the Thread and takes the message (again).
    process, port = run.serve(member.dir, thread, admin.identity)
    if port is None:
        break
    status, _, body = curl(port, "/message", packet)
    run.stop(process)
    if not run.check(status == 200, f"kill at {delay}: resend {status} {body!r}"):
        break
    events += 1
    read = pt_e2e.group(run, member, "read", thread, admin)
    run.check(read is not None and len(read["events"]) == events, f"kill at {delay}: events")
    pt_e2e.confirm(run, admin, thread, admin, sent, json.loads(body))
    pt_e2e.group(run, admin, "ack", thread, admin, json.dumps(sent["batch"]))

run.finish()
