#!/usr/bin/env python3
"""The deployment behind TLS fronts: Debian's nginx runs the configurations
of deploy/nginx (their names, certificates and ports swapped for the test's)
on loopback ports, in front of three members' ingresses and of two relays,
with certificates of a CA made here.

Over the ingress fronts, with the real curl: a body of exactly 2 MiB passes
the front and one byte more does not; the administrator adds a member and
its commit reaches the other member over https://; messages go both ways;
the third member's front shows a certificate of another CA, and a sender
that trusts only the first CA fails that target alone, until it trusts both
(through SSL_CERT_FILE, and through CURL_CA_BUNDLE, which curl reads too).

Over the relay front: enrollment and the members' relay links, trusted
through SSL_CERT_FILE, and a delivery through the relay; a relay started
without --url hands out leases that enrollment refuses with "unexpected
relay origin"; a deliverer that has only CURL_CA_BUNDLE, which the relay
link does not read, stays offline and gives up with "deadline has elapsed".
Behind a front whose idle timeout is 3 seconds, a link whose keepalive is 1
second stays up through 8 idle seconds, while one that would ping only after
a minute is cut.

Usage: tls_front_test.py PROGRAM RELAY-SERVER RELAY-PROBE DEPLOY-NGINX-DIR"""

import atexit
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pt_e2e

WELCOME = "recipient must import Welcome and return its signed receipt"
UNDELIVERED = "delivery failed or deadline expired"
BODY_LIMIT = 2 * 1024 * 1024
FRONT_IDLE = 3  # seconds, the short front's timeouts
IDLE = 8  # seconds the probes stay idle behind it

run = pt_e2e.Run(sys.argv[1])
relay_server, probe, deploy = sys.argv[2], sys.argv[3], sys.argv[4]
fronts = []


def stop_everything():
    """Ends what the test started, also when it ends by an exception."""
    for process in fronts:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    for process in run.servers:
        if process.poll() is None:
            process.kill()
            process.wait()


atexit.register(stop_everything)
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_the_test():
    """nginx gets SIGTERM should the test itself be killed."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
if nginx is None:
    run.fail("nginx is not installed (scripts/setup installs it)")
    run.finish()

# The trust each command gets is only what the test gives it.
TRUST_VARIABLES = ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")
bare_env = {k: v for k, v in os.environ.items() if k not in TRUST_VARIABLES}


def trusting(**variables):
    return dict(bare_env, **variables)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- certificates ------------------------------------------------------------

def openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, timeout=60)
    if done.returncode != 0:
        run.fail(f"openssl {args[0]}: {done.stderr.decode(errors='replace')[:400]}")
        run.finish()


def make_ca(name):
    key, cert = run.path(name + ".key"), run.path(name + ".pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_cert(ca, name):
    """A certificate for 127.0.0.1 and localhost signed by `ca`: (cert, key)."""
    ca_key, ca_cert = ca
    key, request, cert = (run.path(name + suffix) for suffix in (".key", ".csr", ".pem"))
    extensions = run.path(name + ".ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key,
            "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
            "-extfile", extensions, "-out", cert)
    return cert, key


ca = make_ca("test-ca")
other_ca = make_ca("other-ca")
good_cert = make_server_cert(ca, "front")
other_cert = make_server_cert(other_ca, "other-front")
ca_file = ca[1]
both_cas = run.path("both-cas.pem")
with open(both_cas, "w") as f:
    f.write(open(ca[1]).read() + open(other_ca[1]).read())


# ---- nginx -------------------------------------------------------------------

def site(name, swaps):
    """The deploy configuration `name` with each (text, replacement) swapped;
    each text must occur exactly once, so that a change to the file that the
    test no longer matches fails here instead of testing something else."""
    text = open(os.path.join(deploy, name)).read()
    for old, new in swaps:
        count = text.count(old)
        if count != 1:
            run.fail(f"{name}: {old!r} occurs {count} times")
            run.finish()
        text = text.replace(old, new)
    return text


def front_swaps(port, cert, upstream, placeholder_host, placeholder_port):
    return [
        ("    listen 443 ssl;\n", f"    listen 127.0.0.1:{port} ssl;\n"),
        ("    listen [::]:443 ssl;\n", ""),
        (f"/etc/ssl/private-thread/{placeholder_host}.pem", cert[0]),
        (f"/etc/ssl/private-thread/{placeholder_host}.key", cert[1]),
        (f"proxy_pass http://127.0.0.1:{placeholder_port};", f"proxy_pass http://127.0.0.1:{upstream};"),
    ]


def ingress_site(port, cert, serve_port):
    return site("ingress.conf", front_swaps(port, cert, serve_port, "member.example", 8080))


def relay_site(port, relay_port, idle=None):
    swaps = front_swaps(port, good_cert, relay_port, "relay.example", 8081)
    if idle is not None:
        swaps += [("proxy_read_timeout 60s;", f"proxy_read_timeout {idle}s;"),
                  ("proxy_send_timeout 60s;", f"proxy_send_timeout {idle}s;")]
    return site("relay.conf", swaps)


def start_nginx(name, sites, ports):
    """One nginx of its own, in the foreground as a single process, with its
    pid, logs and temporary files in the scratch directory, serving `sites`;
    returns once every port in `ports` accepts."""
    prefix = run.path("nginx-" + name)
    os.mkdir(prefix)
    includes = []
    for i, text in enumerate(sites):
        path = os.path.join(prefix, f"site-{i}.conf")
        with open(path, "w") as f:
            f.write(text)
        includes.append(f"    include {path};")
    temp = "\n".join(f"    {kind}_temp_path {prefix}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log notice;
events {{
    worker_connections 256;
}}
http {{
    access_log {prefix}/access.log;
{temp}
{chr(10).join(includes)}
}}
""")
    with open(os.path.join(prefix, "stderr.log"), "wb") as stderr:
        process = subprocess.Popen([nginx, "-p", prefix, "-c", conf, "-e", f"{prefix}/error.log",
                                    "-g", "daemon off;"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=stderr, preexec_fn=die_with_the_test)
    fronts.append(process)
    limit = time.monotonic() + 20
    waiting = list(ports)
    while waiting and process.poll() is None and time.monotonic() < limit:
        try:
            socket.create_connection(("127.0.0.1", waiting[0]), timeout=1).close()
            waiting.pop(0)
        except OSError:
            time.sleep(0.02)
    if waiting:
        log = ""
        for log_name in ("stderr.log", "error.log"):
            if os.path.exists(os.path.join(prefix, log_name)):
                log += open(os.path.join(prefix, log_name), errors="replace").read()
        run.fail(f"nginx {name} did not come up (status {process.poll()}): {log[-1500:]}")
        finish()


def finish():
    stop_everything()
    run.finish()


# ---- the members and their ingresses -----------------------------------------

class Member(pt_e2e.Person):
    def __init__(self, person, ids):
        super().__init__(person.dir, person.identity)
        self.transport = ids["transport"]
        self.sender = ids["sender"]
        self.url = None


def member(name):
    person = pt_e2e.init(run, name)
    ids = run.answer(f"{name} relay identity", "relay", "identity", person.dir)
    return Member(person, ids or {"transport": "", "sender": ""})


alice = member("alice")
bob = member("bob")
carol = member("carol")
thread = pt_e2e.create_thread(run, alice)
admin = alice.identity


def group(who, action, input=b"", env=None):
    return run.answer(f"{action} of {os.path.basename(who.dir)}", "group", action, who.dir,
                      thread, admin, input=input, env=env)


def texts(who):
    read = group(who, "read")
    return [bytes(e["payload"]).decode() for e in read["events"]] if read else []


def join(who, outbox):
    joined = group(who, "join", json.dumps(outbox["welcome"]))
    if joined:
        pt_e2e.confirm(run, alice, thread, alice, outbox, joined)


def send(who, text):
    group(who, "send", json.dumps(text))


def peers(*people):
    return json.dumps([{"identity": p.key, "url": p.url} for p in people])


def deliver(who, to, env, name):
    return run.answer(name, "group", "deliver", who.dir, thread, admin, input=peers(*to), env=env)


def check_report(report, name, delivered, failures):
    run.check(report is not None and report["batch_delivered"] == delivered and
              report["failures"] == failures, f"{name}: {json.dumps(report)[:600]}")


added = pt_e2e.add(run, alice, bob, thread)
join(bob, added)
group(alice, "ack", json.dumps(added["batch"]))

# carol's ingress starts once she has joined, on a port chosen now.
fronted = {}
for person in (alice, bob, carol):
    serve_port = free_port()
    if person is not carol:
        _, serve_port = run.serve(person.dir, thread, admin)
        if serve_port is None:
            finish()
    front_port = free_port()
    person.url = f"https://127.0.0.1:{front_port}/"
    fronted[person.dir] = (front_port, serve_port)
# carol's front shows a certificate of the other CA.
ingress_sites = [ingress_site(fronted[p.dir][0], other_cert if p is carol else good_cert,
                              fronted[p.dir][1]) for p in (alice, bob, carol)]
start_nginx("ingress", ingress_sites, [fronted[p.dir][0] for p in (alice, bob, carol)])


def front_post(person, path, body):
    """(HTTP status, body) of a POST through `person`'s front, trusting the
    test CA."""
    done = subprocess.run(["curl", "-q", "--silent", "--noproxy", "*", "--max-time", "30",
                           "--cacert", ca_file, "--write-out", "\n%{http_code}",
                           "--header", "Content-Type: application/json", "--data-binary", "@-",
                           "--url", person.url.rstrip("/") + path],
                          input=body, capture_output=True, env=bare_env, timeout=60)
    answer, _, status = done.stdout.rpartition(b"\n")
    return status.decode(), answer


# The front admits exactly the ingress's body limit: the largest body reaches
# the action, which refuses it; one byte more is the front's own 413.
largest = b"x" * BODY_LIMIT
status, answer = front_post(bob, "/message", largest)
run.check((status, answer) == ("400", b'{"error":"refused"}'),
          f"2 MiB body through the front: {status} {answer[:200]!r}")
status, answer = front_post(bob, "/message", largest + b" ")
run.check(status == "413" and b"nginx" in answer,
          f"2 MiB + 1 body through the front: {status} {answer[:200]!r}")

# The add's commit reaches bob over https://; carol's Welcome target waits
# for her join as ever.
added = pt_e2e.add(run, alice, carol, thread)
env = trusting(SSL_CERT_FILE=ca_file)
check_report(deliver(alice, [bob, carol], env, "deliver the add"), "deliver the add", False,
             [{"error": WELCOME, "recipient": carol.key}])
join(carol, added)
if run.serve(carol.dir, thread, admin, f"127.0.0.1:{fronted[carol.dir][1]}")[1] is None:
    finish()
check_report(deliver(alice, [bob, carol], env, "deliver the add again"), "deliver the add again",
             True, [])
read = group(bob, "read")
run.check(read is not None and sorted(read["members"]) == sorted([alice.key, bob.key, carol.key]),
          f"bob's members after the commit: {json.dumps(read)[:300]}")

# A message from alice: with only the test CA trusted, carol's target alone
# fails; trusting both CAs delivers it.
send(alice, "over https ✓")
check_report(deliver(alice, [bob, carol], env, "deliver, one CA"), "deliver, one CA", False,
             [{"error": UNDELIVERED, "recipient": carol.key}])
run.check(texts(bob) == ["over https ✓"], f"bob reads {texts(bob)}")
run.check(texts(carol) == [], f"carol reads {texts(carol)} before the second delivery")
check_report(deliver(alice, [bob, carol], trusting(SSL_CERT_FILE=both_cas), "deliver, both CAs"),
             "deliver, both CAs", True, [])
# And back from bob, trusted through curl's own variable.
send(bob, "back over https")
check_report(deliver(bob, [alice, carol], trusting(CURL_CA_BUNDLE=both_cas), "bob delivers"),
             "bob delivers", True, [])
run.check(texts(alice) == ["over https ✓", "back over https"], f"alice reads {texts(alice)}")
run.check(texts(carol) == ["over https ✓", "back over https"], f"carol reads {texts(carol)}")


# ---- the relays --------------------------------------------------------------

def start_relay_server(*args):
    process = subprocess.Popen([relay_server, *args, "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    run.servers.append(process)
    match = re.match(rb"^http://127\.0\.0\.1:(\d+)/\n$", process.stdout.readline())
    if not match:
        run.fail(f"relay-server {args}: no address line")
        finish()
    return int(match.group(1))


relay_port = free_port()
relay = f"https://127.0.0.1:{relay_port}/"
short_port = free_port()
short_relay = f"https://127.0.0.1:{short_port}/"
# The relay behind the normal front knows its public URL; the one behind the
# short front does not.
start_nginx("relay", [relay_site(relay_port, start_relay_server("--url", relay))], [relay_port])
start_nginx("short", [relay_site(short_port, start_relay_server(), idle=FRONT_IDLE)], [short_port])

relay_peers = json.dumps([{"identity": p.key, "transport": p.transport, "sender": p.sender}
                          for p in (alice, bob, carol)])

lease = run.answer("enroll", "relay", "enroll", alice.dir, thread, admin, relay,
                   input=relay_peers, env=env)
run.check(lease is not None and lease["relay"][:-1] == relay + "?slot=",
          f"lease {json.dumps(lease)}")
run.refused("enroll without --url", 1, "unexpected relay origin", "relay", "enroll", alice.dir,
            thread, admin, short_relay, input=relay_peers.encode(), env=env)

for person in (bob, carol):
    _, id = run.relay_serve(person.dir, thread, admin, relay, relay_peers, env=env)
    run.check(id == person.transport, f"relay serve of {person.dir} online as {id}")
send(alice, "through the TLS relay")
report = run.answer("relay deliver", "relay", "deliver", alice.dir, thread, admin, relay,
                    input=relay_peers, env=env)
run.check(report == {"complete": True, "failures": []}, f"relay deliver: {json.dumps(report)}")
for person in (bob, carol):
    got = texts(person)
    run.check(got[-1:] == ["through the TLS relay"], f"{person.dir} reads {got}")

# The idle links behind the short front, watched while the last check runs.
probes = [subprocess.Popen([probe, "idle", short_relay, str(IDLE), str(interval)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env)
          for interval in (1000, 60000)]
run.servers += probes

# The relay link reads SSL_CERT_FILE and SSL_CERT_DIR, not curl's variable.
run.refused("relay deliver with CURL_CA_BUNDLE", 1, "deadline has elapsed", "relay", "deliver",
            alice.dir, thread, admin, relay, input=relay_peers.encode(),
            env=trusting(CURL_CA_BUNDLE=both_cas))

outcomes = []
for process in probes:
    try:
        out, err = process.communicate(timeout=IDLE + 60)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    outcomes.append(out.decode().split("\n"))
kept, control = outcomes
run.check(kept[:2] == ["online", "lost 0"], f"link with a 1 s keepalive: {kept}")
lost = re.match(r"^lost (\d+)$", control[1]) if len(control) > 1 else None
run.check(control[0] == "online" and lost is not None and int(lost.group(1)) >= 1,
          f"link with a 60 s keepalive behind a {FRONT_IDLE} s front: {control}")

finish()
