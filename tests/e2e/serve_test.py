#!/usr/bin/env python3
"""`serve` through the built program: the checks before it listens, in their
order, the start-up line with the port actually bound, and the ingress's
answers as the real curl sees them, once over HTTP/1.1 and once with HTTP/2
prior knowledge.

Usage: serve_test.py PROGRAM"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e
from pt_e2e import curl

run = pt_e2e.Run(sys.argv[1])
# A joined member; the administrator's message is waiting for it.
admin, member, thread, added = pt_e2e.joined_pair(run)
sent = pt_e2e.group(run, admin, "send", thread, admin, json.dumps("hello over http"))
packet = json.dumps(sent["batch"][0]).encode()
commit_body = json.dumps({"change": added["change"], "wire": added["batch"][0]}).encode()

# Refusals before anything listens.
env = dict(os.environ)
env.pop("TAVIX_PRIVATE_TLS_PROXY", None)
NON_LOOPBACK = "non-loopback ingress requires TAVIX_PRIVATE_TLS_PROXY=1 and a TLS proxy"
ADDRESS = "address: invalid socket address syntax"
cases = [
    ("missing Thread", "expected 64 hexadecimal characters", ["x" * 64, "127.0.0.1:0"], None),
    ("unknown Thread", None, ["0" * 64, "127.0.0.1:0"], None),
    ("Thread not UTF-8 is replaced", "expected 64 hexadecimal characters",
     [thread[:63] + "\udcff", "127.0.0.1:0"], None),
    ("Thread before address", "expected 64 hexadecimal characters", ["x", "nonsense"], None),
    ("host name", ADDRESS, [thread, "localhost:80"], None),
    ("no port", ADDRESS, [thread, "127.0.0.1"], None),
    ("port too large", ADDRESS, [thread, "127.0.0.1:65536"], None),
    ("leading zero", ADDRESS, [thread, "127.0.0.01:80"], None),
    ("bare IPv6", ADDRESS, [thread, "::1:80"], None),
    ("any address", NON_LOOPBACK, [thread, "0.0.0.0:0"], env),
    ("mapped loopback", NON_LOOPBACK, [thread, "[::ffff:127.0.0.1]:0"], env),
    ("variable true", NON_LOOPBACK, [thread, "0.0.0.0:0"], {**env, "TAVIX_PRIVATE_TLS_PROXY": "true"}),
    ("variable 1 and blank", NON_LOOPBACK, [thread, "0.0.0.0:0"],
     {**env, "TAVIX_PRIVATE_TLS_PROXY": "1 "}),
    ("variable 0", NON_LOOPBACK, [thread, "0.0.0.0:0"], {**env, "TAVIX_PRIVATE_TLS_PROXY": "0"}),
]
for name, text, args, case_env in cases:
    thread_arg = os.fsencode(args[0])
    if text is None:
        status, out, err = run.run("serve", member.dir, thread_arg, admin.identity, args[1])
        run.check(status == 1 and out == b"" and err.endswith(b"\n") and len(err) > 1,
                  f"{name}: {status} {err!r}")
        continue
    run.refused(name, 1, text, "serve", member.dir, thread_arg, admin.identity, args[1], env=case_env)

# The start-up line shows the bound port; loopback addresses need no variable.
for address, shown in [("127.0.0.1:0", "127.0.0.1"), ("127.0.0.5:0", "127.0.0.5"), ("[::1]:0", "[::1]")]:
    process, port = run.serve(member.dir, thread, admin.identity, address, env=env)
    if port is not None:
        run.check(port != 0, f"{address}: port 0 shown")
    run.stop(process)
process, port = run.serve(member.dir, thread, admin.identity, "0.0.0.0:0",
                          env={**env, "TAVIX_PRIVATE_TLS_PROXY": "1"})
run.check(port is not None, "0.0.0.0 with the variable")
run.stop(process)

process, port = run.serve(member.dir, thread, admin.identity)
if port is None:
    run.finish()

# A second serve on the same address fails at the bind, before its line.
run.refused("address in use", 1, "Address already in use",
            "serve", member.dir, thread, admin.identity, f"127.0.0.1:{port}")

for http2 in (False, True):
    label = "HTTP/2" if http2 else "HTTP/1.1"
    status, head, body = curl(port, "/message", b"", http2, method="GET")
    run.check(status == 405, f"{label} GET /message: {status}")
    for path in ("/", "/nothing", "/message/"):
        status, head, body = curl(port, path, b"[]", http2)
        run.check(status == 404, f"{label} POST {path}: {status}")
    for path, data in [("/message", b""), ("/message", b"not json"), ("/message", commit_body),
                       ("/commit", packet)]:
        status, head, body = curl(port, path, data, http2)
        run.check((status, body) == (400, b'{"error":"refused"}'), f"{label} {path} {data[:20]!r}: {status} {body!r}")
        run.check("content-type: application/json" in head, f"{label} refused content type")
    # At the limit the body reaches the action; one byte more does not. curl
    # sends Expect: 100-continue for such bodies over HTTP/1.1 (and waits a
    # second unless it is answered).
    status, head, body = curl(port, "/message", b" " * 2097152, http2)
    run.check((status, body) == (400, b'{"error":"refused"}'), f"{label} at the limit: {status} {body[:80]!r}")
    run.check(http2 or head.startswith("http/1.1 100 continue"), f"{label} no 100 Continue: {head!r}")
    status, head, body = curl(port, "/message", b" " * 2097153, http2)
    run.check(status == 413, f"{label} over the limit: {status}")
    run.check("100 continue" not in head, f"{label} 100 Continue before a refused body")
    run.check(body == b"Failed to buffer the request body: length limit exceeded", f"{label} 413 body {body[:80]!r}")
    run.check("content-type: text/plain; charset=utf-8" in head, f"{label} 413 content type")

    status, head, body = curl(port, "/message", packet, http2)
    run.check(status == 200, f"{label} message: {status} {body!r}")
    if status == 200:
        answer = json.loads(body)
        run.check(answer["committed"] is True and answer["receipt"]["recipient"] == member.key,
                  f"{label} receipt {body[:200]!r}")
        run.check(body == json.dumps(answer, separators=(",", ":"), sort_keys=True).encode(),
                  f"{label} answer is compact with sorted keys")

# Nothing was written per request, and the message is in the member's Thread once.
out, err = run.stop(process)
run.check(out == b"" and err == b"", f"serve wrote {out[:100]!r} {err[:100]!r}")
read = pt_e2e.group(run, member, "read", thread, admin)
run.check(read is not None and len(read["events"]) == 1, "member read")
run.finish()
