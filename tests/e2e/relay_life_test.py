#!/usr/bin/env python3
"""A Thread's life through one relay: an administrator and two members, each
with `relay identity` and its own `relay serve`. The administrator adds both
and carries its commits with `relay deliver` (a Welcome target fails until
the member has joined by hand and its receipt is recorded; then the batch is
acknowledged); the members send messages to each other through the relay and
read them. Then the faults: a deliverer that is not on the serving member's
allow-list gets no answer; with four connections held at a serve, a fifth
deliverer is refused at once; of two requests that end at one moment, one is
answered and the other finds the worker busy and gets no answer; an absent
recipient fails after the exchange's 5 seconds while the next target is
still delivered; with the relay never started, and with the relay stopped
under running serves, `relay serve` and `relay deliver` give up after their
5-second online wait, while the running serves keep going and are reached
again once the relay is back; a second `relay deliver` on a directory whose
deliverer runs fails at once.

RELAY-PROBE is the test's raw client, which holds connections open and ends
requests together where the program's deliverer is too quick to catch.

Usage: relay_life_test.py PROGRAM RELAY-SERVER RELAY-PROBE"""

import json
import os
import re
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
REFUSED = "connection refused"
UNANSWERED = "connection closed by peer with code 0: handler ended"

run = pt_e2e.Run(sys.argv[1])
probe = sys.argv[3]
relay_process, relay = run.relay_server(sys.argv[2])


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


def start(name, mode, dir, relay_url, input):
    """A relay command started; its configuration written now, or later
    with `give` when `input` is None."""
    process = subprocess.Popen([run.program, "relay", mode, dir, thread, admin.identity, relay_url],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    run.servers.append(process)
    started = (name, process, time.monotonic())
    return give(started, input) if input is not None else started


def give(started, input):
    """Writes the configuration of a started command; its clock starts again."""
    name, process, _ = started
    process.stdin.write(input.encode())
    process.stdin.close()
    return name, process, time.monotonic()


def finished(*started):
    """(status, stdout, stderr, seconds) of each started command once it
    has ended, each timed to its own end."""
    ended = {}
    limit = time.monotonic() + 120
    while len(ended) < len(started) and time.monotonic() < limit:
        for name, process, began in started:
            if name not in ended and process.poll() is not None:
                ended[name] = time.monotonic() - began
        time.sleep(0.02)
    outcomes = []
    for name, process, began in started:
        out, err = process.stdout.read(), process.stderr.read()
        process.wait(timeout=30)
        outcomes.append((process.returncode, out, err, ended.get(name, time.monotonic() - began)))
    return outcomes


def ends_with(started, status, text, at_least, at_most):
    (got, out, err, took), = finished(started)
    name = started[0]
    run.check(got == status and out == b"" and err == text.encode() + b"\n",
              f"{name}: status {got}, stdout {out[:200]!r}, stderr {err[:300]!r}")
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


def waiting_for_input(started, dir):
    """Waits until the deliverer has taken its sender lock, that is, has
    passed its preamble up to its configuration."""
    for _ in range(600):
        if sender_lock_held(dir) or started[1].poll() is not None:
            break
        time.sleep(0.05)
    return run.check(sender_lock_held(dir), f"{started[0]}: no sender lock")


def sender_key(person):
    return os.path.join(person.dir, "transport-sender.json")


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
report(deliver(first, name="deliver to a serve that does not know the sender"), False,
       [failure(admin, UNANSWERED)], name="not allowed")
run.check("not allowed" not in events(admin), "a refused sender reached the Thread")
run.check("not allowed" in events(second), "the allowed recipient missed the message")
stop(admin)
serve(admin)
report(deliver(first), True, [], name="the same sender once allowed")
run.check(events(admin)[-1] == "not allowed", "the administrator's events")

# Five at once: the probe holds four connections from the second member's
# sender endpoint at the administrator's serve, each admitted and waiting for
# a stream. The first member's deliverer comes fifth: refused before its
# handshake, it fails at once while its other target is delivered. The serve
# ends the four after their 5 seconds, and then admits the next pass.
group(first, "send", json.dumps("four held"))
fifth = start("the fifth deliverer", "deliver", first.dir, relay, None)
waiting_for_input(fifth, first.dir)
holder = subprocess.Popen([probe, "hold", sender_key(second), relay, admin.transport, "4"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
run.servers.append(holder)
line = holder.stdout.readline()
run.check(line == b"held 4\n", f"probe holding: {line!r} {holder.stderr.read() if not line else b''!r}")
(status, out, err, took), = finished(give(fifth, config()))
run.check(status == 0 and err == b"", f"the fifth deliverer: status {status}, stderr {err[:300]!r}")
report(json.loads(out or "null"), False, [failure(admin, REFUSED)], name="the fifth deliverer")
run.check(took < 5, f"the fifth deliverer took {took:.1f} s")
run.check(events(second)[-1] == "four held" and "four held" not in events(admin),
          f"the fifth deliverer's message: {events(second)[-1:]} {events(admin)[-1:]}")
held, _ = holder.communicate(timeout=60)
ends = re.findall(rb"^ended after (\d+\.\d) s: (.*)$", held, re.M)
run.check(holder.returncode == 0 and len(ends) == 4
          and all(3 <= float(s) <= 20 and text == UNANSWERED.encode() for s, text in ends),
          f"the held connections: {held!r}")
report(deliver(first), True, [], name="after the four")
run.check(events(admin)[-1] == "four held", "the administrator missed the message")

# Two at once: a request of the first and one of the second member, on two
# connections of the probe, end at one moment at the administrator's serve.
# One runs its group action and is answered with its receipt; the other finds
# the worker slot taken and gets no answer. The answered sender records the
# receipt; the other's next pass delivers its message.
group(first, "send", json.dumps("first at once"))
group(second, "send", json.dumps("second at once"))
racing = [first, second]
boxes = [outbox(p) for p in racing]
requests = [json.dumps({"action": "receive", "payload": box["batch"][0]}, separators=(",", ":"))
            for box in boxes]
raced = subprocess.run([probe, "race", sender_key(second), relay, admin.transport],
                       input="\n".join(requests).encode() + b"\n", capture_output=True, timeout=60)
lines = raced.stdout.splitlines()
answered = [i for i, l in enumerate(lines) if l.startswith(b"answer: ")]
run.check(raced.returncode == 0 and len(lines) == 2 and len(answered) == 1
          and lines[1 - answered[0]] == b"error: " + UNANSWERED.encode(),
          f"two at once: {raced.stdout[:600]!r} {raced.stderr[:300]!r}")
if answered:
    served, busy = answered[0], 1 - answered[0]
    reply = json.loads(lines[served][len(b"answer: "):])
    run.check(reply.get("committed") is True, f"the answer: {reply}")
    pt_e2e.confirm(run, racing[served], thread, admin, boxes[served], reply)
    texts = ["first at once", "second at once"]
    got = events(admin)
    run.check(texts[served] in got and texts[busy] not in got,
              f"two at once reached the administrator as {got[-2:]}")
for person in racing:
    report(deliver(person), True, [], name="after two at once")
run.check(sorted(events(admin)[-2:]) == ["first at once", "second at once"],
          f"the administrator's events: {events(admin)[-2:]}")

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


# The relay gone: the serve waits 5 seconds for it and prints no listening
# line. The deliverer on the other copy holds its sender lock while it waits
# for its configuration, so a second deliverer there fails at once; then it
# waits 5 seconds for the relay too.
dead_serve = start("serve without relay", "serve", copies["dead-serve"], dead_relay, config())
dead_deliver = start("deliver without relay", "deliver", copies["dead-deliver"], dead_relay, None)
waiting_for_input(dead_deliver, copies["dead-deliver"])
run.refused("a second deliverer on the directory", 1, BUSY, "relay", "deliver",
            copies["dead-deliver"], thread, admin.identity, relay, input=config().encode())
run.check(sender_lock_held(copies["dead-deliver"]) and dead_deliver[1].poll() is None,
          "the second deliverer waited for the first")
dead_deliver = give(dead_deliver, config())

# Meanwhile an absent recipient: the first target's serve is stopped; its
# exchange runs out after 5 seconds and the next target is tried at once and
# delivered in the same pass, which so takes those 5 seconds and not much
# more than the ordinary pass that delivers to the recipient once it is back.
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
absent_took = time.monotonic() - began
run.check(outbox(first)["delivered"] == [present.key], "the next target was not delivered")
run.check(events(present)[-1] == "one absent", "the present recipient missed the message")

ends_with(dead_serve, 1, DEADLINE, 4.5, 60)
ends_with(dead_deliver, 1, DEADLINE, 4.5, 60)

# Back again: the next pass sends only to the recipient that was absent.
serve(absent)
began = time.monotonic()
report(deliver(first), True, [], name="the absent recipient back")
ordinary = time.monotonic() - began
run.check(5 <= absent_took <= 5 + ordinary + 3,
          f"the absent recipient's pass took {absent_took:.1f} s, an ordinary one {ordinary:.1f} s")
for person in everyone:
    run.check(events(person)[-1] == "one absent", f"last event of {person.dir}")
    box = outbox(person)
    run.check(box["batch"] == [] and box["queued_messages"] == 0, f"outbox of {person.dir}: {box}")

# The relay stopped under the running serves: a deliverer and a new serve
# give up after their 5-second online wait; the running serves keep going
# (their links try again) and are reached once the relay is back on its port.
stop(second)
run.stop(relay_process)
group(first, "send", json.dumps("relay stopped"))
gone = [start("deliver with the relay stopped", "deliver", first.dir, relay, config()),
        start("serve with the relay stopped", "serve", second.dir, relay, config())]
for started, (status, out, err, took) in zip(gone, finished(*gone)):
    run.check(status == 1 and out == b"" and err == DEADLINE.encode() + b"\n",
              f"{started[0]}: status {status}, stdout {out[:200]!r}, stderr {err[:300]!r}")
    run.check(5 <= took <= 9, f"{started[0]}: ended after {took:.1f} s")
run.check(admin.serving.poll() is None and first.serving.poll() is None,
          "a serve ended with its relay")
port = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/", relay).group(1)
relay_process, again = run.relay_server(sys.argv[2], f"127.0.0.1:{port}")
run.check(again == relay, f"the relay came back as {again}")
serve(second)
# A serve may not have linked again yet when the first pass runs.
for attempt in range(3):
    back = deliver(first, name="deliver with the relay back")
    if not back or back["complete"]:
        break
report(back, True, [], name="the relay back")
for person in everyone:
    run.check(events(person)[-1] == "relay stopped", f"last event of {person.dir}")

for person in everyone:
    stop(person)
run.finish()
