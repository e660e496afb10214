#!/usr/bin/env python3
"""A Thread's life through one relay: an administrator and two members, each
with `relay identity` and its own `relay serve`. The administrator adds both
and carries its commits with `relay deliver` (a Welcome target fails until
the member has joined by hand and its receipt is recorded; then the batch is
acknowledged); the members send messages to each other through the relay and
read them. Then the faults: a deliverer that is not on the serving member's
allow-list gets no answer; an absent recipient fails after the exchange's 5
seconds while the next target is still delivered; with the relay gone,
`relay serve` and `relay deliver` give up after their 5-second online wait;
a second `relay deliver` on a directory whose deliverer runs fails at once.

Usage: relay_life_test.py PROGRAM RELAY-SERVER"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e

WELCOME = "Welcome must be imported locally"
DEADLINE = "deadline has elapsed"
BUSY = "state busy: lock acquisition failed because the operation would block"

run = pt_e2e.Run(sys.argv[1])
_, relay = run.relay_server(sys.argv[2])


class Member(pt_e2e.Person):
    """A person with its two endpoint ids and, once started, its serve."""

    def __init__(self, person, ids):
        super().__init__(person.dir, person.identity)
        self.transport = ids["transport"]
        self.sender = ids["sender"]
        self.serving = None


def member(name):
    person = pt_e2e.init(run, name)
    ids = run.answer(f"{name} relay identity", "relay", "identity", person.dir)
    again = run.answer(f"{name} relay identity again", "relay", "identity", person.dir)
    run.check(ids == again, f"{name}: relay identity changed")
    return Member(person, ids)


admin = member("admin")
first = member("first")
second = member("second")
everyone = [admin, first, second]
thread = pt_e2e.create_thread(run, admin)


def config(people=everyone):
    return json.dumps([{"identity": p.key, "transport": p.transport, "sender": p.sender}
                       for p in people])


def serve(person, configuration=None):
    process, id = run.relay_serve(person.dir, thread, admin.identity, relay,
                                  configuration or config())
    run.check(id == person.transport, f"serve of {person.dir} listens as {id}")
    if id is None:
        run.finish()
    person.serving = process


def stop(person):
    out, err = run.stop(person.serving)
    run.check(out == b"" and err == b"", f"serve of {person.dir} wrote {out[:80]!r} {err[:80]!r}")
    person.serving = None


def deliver(sender, name="deliver"):
    return run.answer(name, "relay", "deliver", sender.dir, thread, admin.identity, relay,
                      input=config())


def report(value, complete, failures, name="report"):
    run.check(value == {"complete": complete, "failures": failures},
              f"{name}: {json.dumps(value)[:400]}")


def failure(person, text):
    return {"error": text, "recipient": person.key}


def group(person, action, input=b""):
    return pt_e2e.group(run, person, action, thread, admin, input,
                        name=f"{action} of {os.path.basename(person.dir)}")


def events(person):
    read = group(person, "read")
    return [bytes(e["payload"]).decode() for e in read["events"]] if read else []


def outbox(person):
    return group(person, "outbox")


serve(admin)

# Adding a member: its Welcome target fails until its join receipt is
# recorded; the commit reaches the members already in through their serves.
for newcomer in (first, second):
    added = pt_e2e.add(run, admin, newcomer, thread)
    report(deliver(admin), False, [failure(newcomer, WELCOME)], name="Welcome before the join")
    report(deliver(admin), False, [failure(newcomer, WELCOME)], name="Welcome again")
    joined = group(newcomer, "join", json.dumps(added["welcome"]))
    pt_e2e.confirm(run, admin, thread, admin, added, joined)
    report(deliver(admin), True, [], name="after the join receipt")
    run.check(outbox(admin)["batch"] == [], "the add's batch is acknowledged")
    serve(newcomer)

# Messages both ways between the members, through the relay.
group(first, "send", json.dumps("from first"))
report(deliver(first), True, [], name="first's message")
group(second, "send", json.dumps("from second"))
group(second, "send", json.dumps("second again"))
report(deliver(second), False, [], name="second's first message, one queued behind it")
report(deliver(second), True, [], name="second's queued message")
for person in everyone:
    run.check(events(person) == ["from first", "from second", "second again"],
              f"events of {person.dir}: {events(person)}")
    box = outbox(person)
    run.check(box["batch"] == [] and box["queued_messages"] == 0, f"outbox of {person.dir}: {box}")

# Not on the allow-list: the administrator serves with a configuration that
# names another sender endpoint for the first member, whose deliverer then
# gets no answer, and nothing reaches the administrator's Thread.
stranger = member("stranger")
stop(admin)
serve(admin, config([admin, second, Member(first, {"transport": first.transport,
                                                   "sender": stranger.sender})]))
group(first, "send", json.dumps("not allowed"))
refused = deliver(first, name="deliver to a serve that does not know the sender")
run.check(refused["complete"] is False and len(refused["failures"]) == 1
          and refused["failures"][0]["recipient"] == admin.key and refused["failures"][0]["error"],
          f"not allowed: {json.dumps(refused)[:400]}")
run.check("not allowed" not in events(admin), "a refused sender reached the Thread")
run.check("not allowed" in events(second), "the allowed recipient missed the message")
stop(admin)
serve(admin)
report(deliver(first), True, [], name="the same sender once allowed")
run.check(events(admin)[-1] == "not allowed", "the administrator's events")

# Copies of a quiet directory for the cases that run beside the absent
# recipient: two processes on one directory would meet each other's locks.
copies = {}
for name in ("dead-serve", "dead-deliver"):
    copies[name] = run.path(name)
    shutil.copytree(second.dir, copies[name])
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
dead_relay = f"http://127.0.0.1:{closed.getsockname()[1]}/"
closed.close()


def start(name, mode, dir, relay_url, input):
    process = subprocess.Popen([run.program, "relay", mode, dir, thread, admin.identity, relay_url],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    run.servers.append(process)
    if input is not None:
        process.stdin.write(input.encode())
        process.stdin.close()
    return name, process, time.monotonic()


def ends_with(started, status, text, at_least, at_most):
    name, process, began = started
    out, err = process.stdout.read(), process.stderr.read()
    process.wait(timeout=120)
    took = time.monotonic() - began
    run.check(process.returncode == status and out == b"" and err == text.encode() + b"\n",
              f"{name}: status {process.returncode}, stdout {out[:200]!r}, stderr {err[:300]!r}")
    run.check(at_least <= took <= at_most, f"{name}: ended after {took:.1f} s")


def sender_lock_held(dir):
    """Whether some process holds a lock on DIR/relay-sender.lock, seen in
    /proc/locks without taking it."""
    try:
        inode = os.stat(os.path.join(dir, "relay-sender.lock")).st_ino
    except FileNotFoundError:
        return False
    with open("/proc/locks") as locks:
        return any(line.split()[5].endswith(f":{inode}") for line in locks
                   if "FLOCK" in line and "->" not in line)


# The relay gone: the serve waits 5 seconds for it and prints no listening
# line. The deliverer on the other copy holds its sender lock while it waits
# for its configuration, so a second deliverer there fails at once; then it
# waits 5 seconds for the relay too.
dead_serve = start("serve without relay", "serve", copies["dead-serve"], dead_relay, config())
dead_deliver = start("deliver without relay", "deliver", copies["dead-deliver"], dead_relay, None)
for _ in range(600):
    if sender_lock_held(copies["dead-deliver"]) or dead_deliver[1].poll() is not None:
        break
    time.sleep(0.05)
run.check(sender_lock_held(copies["dead-deliver"]), "the first deliverer holds no sender lock")
run.refused("a second deliverer on the directory", 1, BUSY, "relay", "deliver",
            copies["dead-deliver"], thread, admin.identity, relay, input=config().encode())
run.check(sender_lock_held(copies["dead-deliver"]) and dead_deliver[1].poll() is None,
          "the second deliverer waited for the first")
dead_deliver[1].stdin.write(config().encode())
dead_deliver[1].stdin.close()
dead_deliver = (dead_deliver[0], dead_deliver[1], time.monotonic())

# Meanwhile an absent recipient: the first target's serve is stopped; its
# exchange runs out after 5 seconds and the next target is still delivered
# in the same pass.
group(first, "send", json.dumps("one absent"))
targets = [t["recipient"] for t in outbox(first)["targets"]]
run.check(sorted(map(bytes, targets)) == sorted(bytes(p.key) for p in (admin, second)),
          f"targets of first's message: {targets}")
absent = admin if targets[0] == admin.key else second
present = second if absent is admin else admin
stop(absent)
began = time.monotonic()
report(deliver(first, name="deliver with an absent recipient"), False, [failure(absent, DEADLINE)],
       name="an absent recipient")
took = time.monotonic() - began
run.check(4.5 <= took <= 60, f"the absent recipient's pass took {took:.1f} s")
run.check(outbox(first)["delivered"] == [present.key], "the next target was not delivered")
run.check(events(present)[-1] == "one absent", "the present recipient missed the message")

ends_with(dead_serve, 1, DEADLINE, 4.5, 60)
ends_with(dead_deliver, 1, DEADLINE, 4.5, 60)

# Back again: the next pass sends only to the recipient that was absent.
serve(absent)
report(deliver(first), True, [], name="the absent recipient back")
for person in everyone:
    run.check(events(person)[-1] == "one absent", f"last event of {person.dir}")
    box = outbox(person)
    run.check(box["batch"] == [] and box["queued_messages"] == 0, f"outbox of {person.dir}: {box}")

for person in everyone:
    stop(person)
run.finish()
