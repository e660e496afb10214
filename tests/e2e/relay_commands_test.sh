#!/usr/bin/env bash
# The relay commands up to their loops: the shapes after "relay", relay
# identity and its two key files, the preamble of serve, deliver and enroll
# in its order (the Thread, the relay URL, the sender lock, the key file, the
# configuration on standard input and its peers), and relay enroll with a
# recording curl first on PATH and with the relay server's coordinator.
#
# Usage: relay_commands_test.sh PROGRAM RELAY-SERVER
program=$1
relay_server=$2
source "$(dirname "$0")/harness.sh"

usage="relay identity DIR | relay serve/deliver/enroll DIR THREAD ADMIN RELAY"
loopback="http://127.0.0.1:9/"

dir="$scratch/member"
run init identity init "$dir" </dev/null
run create identity create-group "$dir" </dev/null
thread=$(field "$scratch/create.json" 'v["thread"]')
admin=$(field "$scratch/create.json" 'v["administrator"]')

# Shapes: anything but identity DIR and the three modes with four words.
refused "relay alone" 1 "$usage" relay </dev/null
refused "relay and 2 words" 1 "$usage" relay identity </dev/null
refused "relay and 3 words" 1 "$usage" relay serve "$dir" "$thread" </dev/null
refused "relay and 4 words" 1 "$usage" relay serve "$dir" "$thread" "$admin" </dev/null
refused "relay and 6 words" 1 "$usage" relay enroll "$dir" "$thread" "$admin" "$loopback" x </dev/null
refused "unknown relay word" 1 "$usage" relay Serve "$dir" "$thread" "$admin" "$loopback" </dev/null
refused "identity with 6 words" 1 "$usage" relay identity "$dir" "$thread" "$admin" "$loopback" </dev/null
refused "relay word not UTF-8" 1 "relay arguments must be valid UTF-8" \
  relay enroll "$dir" "$thread" "$admin" $'http://127.0.0.1:9/\xff' </dev/null

# relay identity: both key files made once, owner-only; the same ids after.
run identity relay identity "$dir" </dev/null
[ "$(head -c 11 "$scratch/identity.json")" = '{"sender":"' ] || fail "identity key order"
for f in transport.json transport-sender.json; do
  [ "$(stat -c %a "$dir/$f")" = 600 ] || fail "$f mode"
done
sums=$(cd "$dir" && sha256sum transport.json transport-sender.json && stat -c %Y transport.json transport-sender.json)
run identity-again relay identity "$dir" </dev/null
cmp -s "$scratch/identity.json" "$scratch/identity-again.json" || fail "second relay identity differs"
[ "$sums" = "$(cd "$dir" && sha256sum transport.json transport-sender.json && stat -c %Y transport.json transport-sender.json)" ] ||
  fail "second relay identity changed a key file"
[ "$(field "$scratch/identity.json" 'v["sender"] != v["transport"]')" = true ] || fail "one key for both"
refused "identity of no directory" 1 "No such file or directory" relay identity "$scratch/none" </dev/null

# config FILE N [ORDER]: a configuration of N members with fresh endpoint
# ids; ORDER "array" writes each peer in the array form.
config() {
  "$python" - "$@" <<'PY'
import json, os, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
def endpoint():
    public = Ed25519PrivateKey.generate().public_key()
    return public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
path, n = sys.argv[1], int(sys.argv[2])
array = len(sys.argv) > 3 and sys.argv[3] == "array"
peers = []
for _ in range(n):
    peer = {"identity": list(os.urandom(32)), "transport": endpoint(), "sender": endpoint()}
    peers.append([peer["identity"], peer["transport"], peer["sender"]] if array else peer)
open(path, "w").write(json.dumps(peers))
PY
}

enroll=(relay enroll "$dir" "$thread" "$admin")

# The preamble's order: the Thread first, then the relay URL.
refused "Thread before the URL" 1 "expected 64 hexadecimal characters" \
  relay enroll "$dir" "${thread:1}" "$admin" "not a URL" </dev/null
refused "relay not a URL" 1 "relative URL without a base" \
  relay enroll "$dir" "$thread" "$admin" "relay.example" </dev/null
for relay in "https://relay.example" "http://relay.example:9/" "http://127.0.0.1/" "https://u@relay.example/"; do
  refused "relay $relay" 1 "canonical HTTPS relay required; loopback HTTP is test-only" \
    relay enroll "$dir" "$thread" "$admin" "$relay" </dev/null
done

# The key file is read before standard input: an oversized input is not seen.
other="$scratch/other"
run other-init identity init "$other" </dev/null
run other-create identity create-group "$other" </dev/null
other_thread=$(field "$scratch/other-create.json" 'v["thread"]')
other_admin=$(field "$scratch/other-create.json" 'v["administrator"]')
head -c 65537 /dev/zero | tr '\0' ' ' >"$scratch/over"
refused "serve without transport.json" 1 "No such file or directory" \
  relay serve "$other" "$other_thread" "$other_admin" "$loopback" <"$scratch/over"
refused "enroll without transport-sender.json" 1 "No such file or directory" \
  relay enroll "$other" "$other_thread" "$other_admin" "$loopback" <"$scratch/over"

# The sender lock of deliver, held by another process, before the key file.
flock -o "$other/relay-sender.lock" "$program" relay deliver "$other" "$other_thread" "$other_admin" \
  "$loopback" <"$scratch/over" >"$scratch/out" 2>"$scratch/err"
[ $? -eq 1 ] || fail "sender lock: exit status"
printf 'state busy: lock acquisition failed because the operation would block\n' |
  cmp -s - "$scratch/err" || fail "sender lock: $(cat "$scratch/err")"

# The configuration: its bound, the reader's texts with their positions.
refused "configuration over 65,536 bytes" 1 "relay configuration capacity" "${enroll[@]}" "$loopback" <"$scratch/over"
{ printf '[]'; head -c 65534 /dev/zero | tr '\0' ' '; } >"$scratch/at-bound"
refused "configuration of 65,536 bytes" 1 "trial supports one to eight participants" \
  "${enroll[@]}" "$loopback" <"$scratch/at-bound"
refused "configuration not JSON" 1 "expected value at line 1 column 1" "${enroll[@]}" "$loopback" <<<'garbage'
refused "configuration an object" 1 "invalid type: map, expected a sequence at line 1 column 1" \
  "${enroll[@]}" "$loopback" <<<'{}'
refused "peer not a record" 1 "invalid type: integer \`1\`, expected struct Peer at line 1 column 2" \
  "${enroll[@]}" "$loopback" <<<'[1]'
refused "text after the configuration" 1 "trailing characters at line 1 column 4" \
  "${enroll[@]}" "$loopback" <<<'[] x'

# Peers: at most 128, counted before any id is read; distinct members and ids.
"$python" - "$scratch/129" <<'PY'
import json, sys
peer = {"identity": [0] * 32, "transport": "not an id", "sender": "not an id"}
open(sys.argv[1], "w").write(json.dumps([peer] * 129))
PY
refused "129 peers" 1 "peer capacity" "${enroll[@]}" "$loopback" <"$scratch/129"
config "$scratch/two" 2
"$python" - "$scratch/two" "$scratch/dup-member" "$scratch/dup-sender" "$scratch/bad-id" <<'PY'
import json, sys
a, b = json.load(open(sys.argv[1]))
json.dump([a, dict(b, identity=a["identity"])], open(sys.argv[2], "w"))
json.dump([a, dict(b, sender=a["transport"])], open(sys.argv[3], "w"))
json.dump([dict(a, transport=a["transport"].upper())], open(sys.argv[4], "w"))
PY
refused "same member twice" 1 "duplicate peer" "${enroll[@]}" "$loopback" <"$scratch/dup-member"
refused "sender of another's transport" 1 "duplicate sender endpoint" "${enroll[@]}" "$loopback" <"$scratch/dup-sender"
refused "upper-case hexadecimal id" 1 "invalid endpoint id encoding" "${enroll[@]}" "$loopback" <"$scratch/bad-id"

# relay enroll with a recording curl first on PATH.
bin="$scratch/bin"
mkdir -p "$bin"
cat >"$bin/curl" <<EOF
#!$python
# Records its arguments and its input; answers as PT_CURL_MODE says.
import json, os, sys, time
record = os.environ["PT_CURL_RECORD"]
open(record + ".args", "wb").write(b"\\0".join(os.fsencode(a) for a in sys.argv[1:]))
body = sys.stdin.buffer.read()
open(record + ".body", "wb").write(body)
mode = os.environ.get("PT_CURL_MODE", "lease")
base = sys.argv[-1][: -len("/trial/private/start")]
if mode == "lease":
    print(json.dumps({"version": 1, "relay": base + "/?slot=7", "expires": int(time.time()) + 60, "note": [1]}))
elif mode == "refuse":
    print("{}")
    sys.exit(22)
elif mode == "flood":
    open(record + ".pid", "w").write(str(os.getpid()))
    sys.stdout.write("x" * 5000)
    sys.stdout.flush()
    time.sleep(60)
EOF
chmod +x "$bin/curl"
record="$scratch/curl"
fake() { PATH="$bin:$PATH" PT_CURL_RECORD="$record" "$@"; }

# check_call CONFIG RELAY PROTO: the recorded argument vector and body.
check_call() {
  "$python" - "$record" "$1" "$2" "$3" <<'PY' || fail "curl call for $2: $(tr '\0' ' ' <"$record.args")"
import json, sys
record, config, relay, proto = sys.argv[1:]
args = open(record + ".args", "rb").read().split(b"\0")
url = relay.rstrip("/") + "/trial/private/start"
want = ["-q", "--fail", "--silent", "--show-error", "--noproxy", "*", "--proto", proto,
        "--max-time", "20", "--max-filesize", "4096", "--header", "Content-Type: application/json",
        "--data-binary", "@-", "--url", url]
assert args == [a.encode() for a in want], args
peers = json.load(open(config))
ids = sorted(x for p in peers for x in ((p[1], p[2]) if isinstance(p, list) else (p["transport"], p["sender"])))
body = open(record + ".body", "rb").read()
assert body == json.dumps({"endpoints": ids, "version": 1}, separators=(",", ":")).encode(), body
PY
}

for n in 1 8; do
  config "$scratch/members-$n" "$n" array
  rm -f "$record.args"
  fake "$program" relay enroll "$dir" "$thread" "$admin" "$loopback" <"$scratch/members-$n" \
    >"$scratch/lease-$n.json" 2>"$scratch/err"
  [ $? -eq 0 ] || fail "enroll of $n: $(cat "$scratch/err")"
  [ -s "$scratch/err" ] && fail "enroll of $n: standard error not empty"
  check_call "$scratch/members-$n" "$loopback" "=http"
  [ "$(head -c 11 "$scratch/lease-$n.json")" = '{"expires":' ] || fail "lease keys sorted"
  [ "$(field "$scratch/lease-$n.json" 'v["relay"] + " " + str(v["note"])')" = "http://127.0.0.1:9/?slot=7 [1]" ] ||
    fail "lease printed: $(cat "$scratch/lease-$n.json")"
done
rm -f "$record.args"
fake "$program" relay enroll "$dir" "$thread" "$admin" "https://relay.example/base" \
  <"$scratch/members-1" >"$scratch/lease-https.json" 2>"$scratch/err" || fail "https enroll: $(cat "$scratch/err")"
check_call "$scratch/members-1" "https://relay.example/base" "=https"

# Zero or nine members: refused before any curl runs.
config "$scratch/members-0" 0
config "$scratch/members-9" 9
for n in 0 9; do
  rm -f "$record.args"
  PATH="$bin:$PATH" PT_CURL_RECORD="$record" refused "enroll of $n" 1 \
    "trial supports one to eight participants" relay enroll "$dir" "$thread" "$admin" "$loopback" \
    <"$scratch/members-$n"
  [ -e "$record.args" ] && fail "enroll of $n ran curl"
done

# curl failing, missing, or answering too much (then killed, not waited for).
PT_CURL_MODE=refuse fake refused "curl refuses" 1 "relay enrollment refused or unavailable" \
  relay enroll "$dir" "$thread" "$admin" "$loopback" <"$scratch/members-1"
mkdir -p "$scratch/empty-path"
PATH="$scratch/empty-path" "$program" "${enroll[@]}" "$loopback" <"$scratch/members-1" \
  >"$scratch/out" 2>"$scratch/err"
[ $? -eq 1 ] || fail "no curl: exit status"
printf 'No such file or directory\n' | cmp -s - "$scratch/err" || fail "no curl: $(cat "$scratch/err")"
start=$(date +%s)
PT_CURL_MODE=flood fake refused "curl floods" 1 "coordinator response capacity" \
  relay enroll "$dir" "$thread" "$admin" "$loopback" <"$scratch/members-1"
[ $(($(date +%s) - start)) -lt 30 ] || fail "flooding curl was waited for"
kill -0 "$(cat "$record.pid")" 2>/dev/null && fail "flooding curl still runs"

# A real enrollment with the relay server's coordinator, through the real curl.
"$relay_server" 127.0.0.1:0 >"$scratch/relay.out" 2>"$scratch/relay.err" &
relay_pid=$!
for _ in $(seq 300); do
  [ -s "$scratch/relay.out" ] && break
  sleep 0.1
done
relay_url=$(head -n 1 "$scratch/relay.out")
case "$relay_url" in
  http://127.0.0.1:*/) ;;
  *) fail "relay server address: $relay_url $(cat "$scratch/relay.err")" ;;
esac
run real-enroll relay enroll "$dir" "$thread" "$admin" "$relay_url" <"$scratch/members-8"
"$python" - "$scratch/real-enroll.json" "$relay_url" <<'PY' || fail "real lease: $(cat "$scratch/real-enroll.json")"
import json, sys, time
v = json.load(open(sys.argv[1]))
assert v["version"] == 1 and v["relay"][:-1] == sys.argv[2] + "?slot=" and v["relay"][-1] in "01234567"
assert time.time() < v["expires"] <= time.time() + 121
PY
kill "$relay_pid"
wait "$relay_pid" 2>/dev/null

finish
