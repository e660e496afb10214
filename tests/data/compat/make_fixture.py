#!/usr/bin/env python3
"""Writes the compatibility fixture: two identity directories sharing one Thread.

Usage: make_fixture.py PROGRAM OUTPUT-DIR

`admin` created the Thread and added `member`; a second member was added and
its commit applied by `member` (so `member` has a last commit receipt), one
message went each way and was acknowledged, and a last message of the
administrator is still pending in its outbox. The answers of `identity show`,
`group read` and `group outbox` are kept beside the directories (answers/) so
that a later program can be checked against them byte for byte.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

program, out = sys.argv[1], sys.argv[2]


def run(*args, stdin=b""):
    done = subprocess.run([program, *args], input=stdin, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"{args}: {done.returncode}: {done.stderr.decode()}")
    return done.stdout


def value(*args, stdin=b""):
    return json.loads(run(*args, stdin=stdin))


def as_json(v):
    return json.dumps(v).encode()


os.makedirs(out)
admin_dir = os.path.join(out, "admin")
member_dir = os.path.join(out, "member")
scratch = tempfile.mkdtemp()
other_dir = os.path.join(scratch, "other")

admin = value("identity", "init", admin_dir)["identity"]
member = value("identity", "init", member_dir)["identity"]
other = value("identity", "init", other_dir)["identity"]
thread = value("identity", "create-group", admin_dir)["thread"]


def group(action, directory, stdin=b""):
    return value("group", action, directory, thread, admin, stdin=stdin)


def add(directory, key):
    package = value("identity", "key-package", directory)["key_package"]
    invitation = value("invite", admin_dir, thread, admin, stdin=as_json(key))
    consented = value("consent", directory, thread, admin, stdin=as_json(invitation))
    request = {"invitation": consented, "package": list(bytes.fromhex(package))}
    return group("add", admin_dir, as_json(request))


def confirm(receipt, outbox):
    group("delivered", admin_dir, as_json({"receipt": receipt, "batch_hash": outbox["batch_hash"]}))


def ack(outbox):
    group("ack", admin_dir, as_json(outbox["batch"]))


added = add(member_dir, member)
joined = group("join", member_dir, as_json(added["welcome"]))
confirm(joined["receipt"], added)
ack(added)

sent = group("send", admin_dir, as_json("hello member"))
received = group("receive", member_dir, as_json(sent["batch"][0]))
confirm(received["receipt"], sent)
ack(sent)

reply = group("send", member_dir, as_json("hello administrator"))
received = group("receive", admin_dir, as_json(reply["batch"][0]))
group("delivered", member_dir, as_json({"receipt": received["receipt"], "batch_hash": reply["batch_hash"]}))
group("ack", member_dir, as_json(reply["batch"]))

added = add(other_dir, other)
commit = next(t for t in added["targets"] if t["kind"] == "commit")
applied = group("commit", member_dir,
                as_json({"change": added["change"], "wire": added["batch"][commit["wire_index"]]}))
confirm(applied["receipt"], added)
joined = group("join", other_dir, as_json(added["welcome"]))
confirm(joined["receipt"], added)
ack(added)

group("send", admin_dir, as_json("still pending"))

answers = os.path.join(out, "answers")
os.makedirs(answers)
for name, directory in (("admin", admin_dir), ("member", member_dir)):
    with open(os.path.join(answers, f"{name}-show.json"), "wb") as f:
        f.write(run("identity", "show", directory))
    for action in ("read", "outbox"):
        with open(os.path.join(answers, f"{name}-{action}.json"), "wb") as f:
            f.write(run("group", action, directory, thread, admin))
with open(os.path.join(answers, "thread"), "w") as f:
    f.write(thread + "\n")
with open(os.path.join(answers, "administrator"), "w") as f:
    f.write(admin + "\n")
for directory in (admin_dir, member_dir):
    for name in os.listdir(directory):
        if name.endswith(".lock"):
            os.remove(os.path.join(directory, name))
shutil.rmtree(scratch)
