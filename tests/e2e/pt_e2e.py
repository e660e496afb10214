"""Shared by the Python end-to-end tests: run the program, start and stop its
`serve`, read and check its JSON answers, count failures."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STARTUP = re.compile(rb"^private Thread ingress listening on (.+):(\d+)\n$")
RELAY_STARTUP = re.compile(rb"^private Thread relay listening as ([0-9a-f]{64})\n$")


class Run:
    def __init__(self, program):
        self.program = program
        self.failures = 0
        self.scratch = tempfile.mkdtemp(prefix="pt-e2e-", dir=os.environ.get("TMPDIR") or None)
        self.servers = []

    def fail(self, text):
        print("FAIL: " + text, file=sys.stderr)
        self.failures += 1

    def check(self, condition, text):
        if not condition:
            self.fail(text)
        return condition

    def path(self, name):
        return os.path.join(self.scratch, name)

    def run(self, *args, input=b"", env=None):
        """(status, stdout, stderr) of one command."""
        done = subprocess.run([self.program, *args], input=input, capture_output=True,
                              env=env, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def answer(self, name, *args, input=b"", env=None):
        """The JSON answer of a command expected to succeed with one compact line."""
        if isinstance(input, str):
            input = input.encode()
        status, out, err = self.run(*args, input=input, env=env)
        if status != 0 or err or not out.endswith(b"\n") or out.count(b"\n") != 1:
            self.fail(f"{name}: status {status}, stderr {err[:300]!r}, stdout {out[:200]!r}")
            return None
        value = json.loads(out)
        self.check(json.dumps(value, separators=(",", ":")).encode() + b"\n" == out,
                   f"{name}: not compact JSON")
        return value

    def refused(self, name, status, text, *args, input=b"", env=None):
        got, out, err = self.run(*args, input=input, env=env)
        self.check(got == status, f"{name}: exit status {got}, stderr {err[:300]!r}")
        self.check(out == b"", f"{name}: standard output {out[:200]!r}")
        self.check(err == text.encode() + b"\n", f"{name}: standard error {err[:300]!r}")

    def serve(self, dir, thread, admin, address="127.0.0.1:0", env=None):
        """Starts `serve` and gives (process, port) once it has printed its line."""
        process = subprocess.Popen([self.program, "serve", dir, thread, admin, address],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.servers.append(process)
        line = process.stderr.readline()
        match = STARTUP.match(line)
        if not match:
            self.fail(f"serve: start-up line {line!r}")
            return process, None
        return process, int(match.group(2))

    def relay_server(self, program, address="127.0.0.1:0"):
        """Starts the relay-server program on `address` (by default a free
        loopback port) and gives (process, its URL)."""
        process = subprocess.Popen([program, address], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.servers.append(process)
        line = process.stdout.readline()
        if not re.match(rb"^http://127\.0\.0\.1:\d+/\n$", line):
            self.fail(f"relay server: address line {line!r}")
            self.finish()
        return process, line.decode().strip()

    def relay_serve(self, dir, thread, admin, relay, config, env=None):
        """Starts `relay serve` with `config` on standard input and gives
        (process, endpoint id) once it has printed its line, or (process,
        None)."""
        process = subprocess.Popen([self.program, "relay", "serve", dir, thread, admin, relay],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.servers.append(process)
        process.stdin.write(config.encode() if isinstance(config, str) else config)
        process.stdin.close()
        line = process.stderr.readline()
        match = RELAY_STARTUP.match(line)
        if not match:
            self.fail(f"relay serve: start-up line {line!r}")
            return process, None
        return process, match.group(1).decode()

    def stop(self, process, sig=signal.SIGKILL):
        """Ends the server; gives what it wrote on standard output and on
        standard error after its start-up line."""
        if process.poll() is None:
            process.send_signal(sig)
        process.wait(timeout=30)
        written = []
        for stream in (process.stdout, process.stderr):
            if stream and stream.closed:
                stream = None
            written.append(stream.read() if stream else b"")
            if stream:
                stream.close()
        return tuple(written)

    def finish(self):
        for process in self.servers:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)
        if self.failures:
            sys.exit(1)
        print("ok")


def curl(port, path, body=b"", http2=False, method="POST", extra=()):
    """(HTTP status, headers text, body) from the real curl; status 0 when
    curl got no answer. The headers text is lower case and begins with the
    heads of interim answers."""
    args = ["curl", "-q", "--silent", "--noproxy", "*", "--max-time", "20", "--globoff",
            "--include", "--request", method]
    if http2:
        args.append("--http2-prior-knowledge")
    if method == "POST":
        args += ["--header", "Content-Type: application/json", "--data-binary", "@-"]
    args += [*extra, "--url", f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(args, input=body, capture_output=True, timeout=60)
    data = done.stdout
    # Interim answers (100 Continue) come first; their heads are kept in front.
    interim = b""
    while data.startswith(b"HTTP/1.1 100"):
        first, data = data.split(b"\r\n\r\n", 1)
        interim += first + b"\r\n"
    head, _, rest = data.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/[0-9.]+ (\d+)", head)
    return (int(match.group(1)) if match else 0), (interim + head).decode("latin-1").lower(), rest


class Person:
    def __init__(self, dir, identity):
        self.dir = dir
        self.identity = identity
        self.key = list(bytes.fromhex(identity))


def init(run, name):
    dir = run.path(name)
    answer = run.answer(f"{name} init", "identity", "init", dir)
    return Person(dir, answer["identity"])


def create_thread(run, admin):
    return run.answer("create-group", "identity", "create-group", admin.dir)["thread"]


def group(run, who, action, thread, admin, input=b"", name=None):
    return run.answer(name or f"group {action}", "group", action, who.dir, thread, admin.identity,
                      input=input)


def add(run, admin, member, thread):
    """Invitation, consent and add of `member`; gives the add's outbox."""
    package = run.answer("key-package", "identity", "key-package", member.dir)
    invitation = run.answer("invite", "invite", admin.dir, thread, admin.identity,
                            input=json.dumps(member.identity))
    consented = run.answer("consent", "consent", member.dir, thread, admin.identity,
                           input=json.dumps(invitation))
    request = {"invitation": consented, "package": list(bytes.fromhex(package["key_package"]))}
    return group(run, admin, "add", thread, admin, json.dumps(request))


def confirm(run, sender, thread, admin, outbox, reply):
    confirmation = {"batch_hash": outbox["batch_hash"], "receipt": reply["receipt"]}
    return group(run, sender, "delivered", thread, admin, json.dumps(confirmation))


def joined_pair(run):
    """An administrator and a member who has joined its Thread, the batch of
    the add acknowledged: (admin, member, thread, the add's outbox)."""
    admin = init(run, "admin")
    member = init(run, "member")
    thread = create_thread(run, admin)
    added = add(run, admin, member, thread)
    joined = group(run, member, "join", thread, admin, json.dumps(added["welcome"]))
    confirm(run, admin, thread, admin, added, joined)
    group(run, admin, "ack", thread, admin, json.dumps(added["batch"]))
    return admin, member, thread, added
