#!/usr/bin/env python3
"""The relay-server program under strangers. 3,000 connections take the link
upgrade and never answer the challenge: the relay holds its bound of them (64
from one source, 512 in all), answers the others 503 with the reason and
closes them, and stays far under 64 MiB; an endpoint links once they are
gone. Then 1,000 endpoints with fresh keys link and two of them exchange.
Prints the relay's memory at each step.

Usage: relay_bounds_test.py RELAY-SERVER [--sanitized]

With --sanitized (a relay built with the address sanitizer, whose shadow
memory and quarantine of freed blocks say nothing of the relay's own) the
memory is printed but not held to its bounds."""

import os
import resource
import socket
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e

OPENINGS = 3000
MAX_OPENING = 512
PER_SOURCE = 64
OPEN_TIMEOUT = 10  # seconds an opening may take
AIM = 64 << 20
UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
           b"Upgrade: tavix-relay-link/1\r\n\r\n")
LABEL = b"TavixNet/RelayLinkChallenge/v1\x00"

# Every held connection is a descriptor here and one in the relay.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if hard != resource.RLIM_INFINITY:
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    LINKS = min(1000, hard // 2 - 100)
else:
    LINKS = 1000

SANITIZED = "--sanitized" in sys.argv[2:]
run = pt_e2e.Run(sys.argv[1])
relay, url = run.relay_server(run.program)
port = int(url.rsplit(":", 1)[1].strip("/"))


def memory():
    """The relay's resident and peak resident bytes."""
    fields = {}
    with open(f"/proc/{relay.pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def report(step):
    rss, peak = memory()
    print(f"{step}: relay resident {rss / 2**20:.1f} MiB, peak {peak / 2**20:.1f} MiB", flush=True)
    return rss, peak


def read_until(s, done):
    data = b""
    while not done(data):
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def head_and(extra):
    """Whether the data holds an answer's head and `extra` bytes behind it."""
    def done(data):
        end = data.find(b"\r\n\r\n")
        return end >= 0 and len(data) >= end + 4 + extra
    return done


def upgrade(source):
    """A link upgrade from `source`: (socket, the answer's head, the bytes behind it)."""
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(UPGRADE)
    data = read_until(s, head_and(0))
    if data.startswith(b"HTTP/1.1 101 "):
        data += read_until(s, lambda more: len(data) + len(more) >= data.index(b"\r\n\r\n") + 4 + 35)
    else:
        data += read_until(s, lambda _: False)
    head, _, rest = data.partition(b"\r\n\r\n")
    return s, head, rest


def link(source="127.0.0.1"):
    """A link with a fresh key: (socket, its id), or (None, the failure)."""
    s, head, rest = upgrade(source)
    if not head.startswith(b"HTTP/1.1 101 ") or rest[:3] != b"\x01\x00\x20":
        s.close()
        return None, head + b" / " + rest
    key = Ed25519PrivateKey.generate()
    id = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    s.sendall(b"\x02\x00\x60" + id + key.sign(LABEL + rest[3:35]))
    verdict = read_until(s, lambda data: len(data) >= 3)
    if verdict != b"\x03\x00\x00":
        s.close()
        return None, verdict
    return s, id


report("started")
# One source gets 64 of them and no more; the others come from sixty more
# sources, each below that share, until the total is reached.
held = []
refusals = {}
started = time.monotonic()
for i in range(OPENINGS):
    source = "127.0.1.1" if i <= PER_SOURCE else f"127.0.0.{2 + i % 60}"
    s, head, rest = upgrade(source)
    if head.startswith(b"HTTP/1.1 101 ") and rest[:3] == b"\x01\x00\x20":
        held.append(s)
        continue
    s.close()
    run.check(head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), f"opening {i}: {head!r}")
    refusals[rest] = refusals.get(rest, 0) + 1
elapsed = time.monotonic() - started
print(f"{OPENINGS} openings in {elapsed:.1f} s: {len(held)} held, refused {refusals}", flush=True)
run.check(refusals.get(b'{"error":"too many connections from this address"}') == 1,
          f"one refusal for the source: {refusals}")
run.check(set(refusals) <= {b'{"error":"too many connections from this address"}',
                            b'{"error":"relay busy"}'}, f"refusals {refusals}")
# Past the time limit the first ones are closed and others take their places.
if elapsed < OPEN_TIMEOUT:
    run.check(len(held) == MAX_OPENING, f"{len(held)} openings held")
time.sleep(0.5)
_, peak = report(f"{len(held)} openings held")
run.check(SANITIZED or peak < AIM, f"relay peak {peak} bytes with openings held")

for s in held:
    s.close()
time.sleep(1)
report("openings closed")
s, id = link()
run.check(s is not None, f"an endpoint after the openings: {id!r}")
if s:
    s.close()

links = []
for i in range(LINKS):
    s, id = link(f"127.0.2.{1 + i % 200}")
    if not run.check(s is not None, f"link {i}: {id!r}"):
        break
    links.append((s, id))
time.sleep(0.5)
quiet, peak = report(f"{len(links)} links")
run.check(SANITIZED or peak < AIM, f"relay peak {peak} bytes with links")
# A hundred of them send 60 kB each at once, to no one: the relay reads it
# all and drops it, and a second later those links are quiet again and have
# given their read buffers back.
nobody = Ed25519PrivateKey.generate().public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
burst = (b"\x05\x04\x20" + nobody + bytes(1024)) * 58
for s, _ in links[:100]:
    s.sendall(burst)
# A loaded machine may take its time over the burst and over the quiet
# second after it: the busy figure is the highest seen while the relay reads,
# and the links are quiet once the figure has come down, looked at until a
# generous limit has passed.
busy = quiet
watch_until = time.monotonic() + 1.5
while time.monotonic() < watch_until:
    busy = max(busy, memory()[0])
    time.sleep(0.05)
report("after a burst on 100 links")
given_back = quiet + max((busy - quiet) // 2, 1 << 20)
quiet_by = time.monotonic() + 8
while memory()[0] > given_back and time.monotonic() < quiet_by:
    time.sleep(0.1)
after, _ = report("those links quiet")
run.check(SANITIZED or after <= given_back,
          f"relay resident {after} bytes after the burst, {quiet} before it")
if len(links) >= 2:
    (a, _), (b, b_id) = links[0], links[1]
    a.sendall(b"\x05\x00\x25" + b_id + b"hello")
    got = read_until(b, lambda data: len(data) >= 3 + 32 + 5)
    run.check(got == b"\x06\x00\x25" + links[0][1] + b"hello", f"delivered {got!r}")
for s, _ in links:
    s.close()
time.sleep(1)
report("links closed")
run.finish()
