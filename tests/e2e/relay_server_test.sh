#!/usr/bin/env bash
# The relay-server program: its argument shapes, the URL line it prints, the
# link upgrade and the enrollment lease, as curl and a raw client see them.
# Usage: relay_server_test.sh RELAY_SERVER
relay_server=$1
program=$relay_server
source "$(dirname "$0")/harness.sh"

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$scratch"' EXIT

# start NAME ARGS...: runs the relay in the background, sets $url to its line.
start() {
  local name=$1
  shift
  "$relay_server" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  pids+=($!)
  url=
  for _ in $(seq 100); do
    url=$(head -n 1 "$scratch/$name.out")
    [ -n "$url" ] && break
    sleep 0.05
  done
}

for args in "" "127.0.0.1" "127.0.0.1:65536" "localhost:0" "[127.0.0.1]:0" "::1:0" \
            "--url" "127.0.0.1:0 127.0.0.1:0" "--port 127.0.0.1:0"; do
  # shellcheck disable=SC2086
  "$relay_server" $args >"$scratch/out" 2>"$scratch/err"
  status=$?
  [ "$status" -eq 1 ] || fail "'$args': exit status $status"
  [ -s "$scratch/out" ] && fail "'$args': standard output not empty"
  [ -s "$scratch/err" ] || fail "'$args': no error text"
done

start plain 127.0.0.1:0
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || fail "printed line: '$url'"
port=${url#http://127.0.0.1:}
port=${port%/}

# The link upgrade: 101, then a 32-byte challenge.
"$python" - "$port" <<'PY' || fail "link upgrade"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /?slot=2 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
          b"Upgrade: tavix-relay-link/1\r\n\r\n")
data = b""
while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 35:
    chunk = s.recv(4096)
    assert chunk, data
    data += chunk
head, rest = data.split(b"\r\n\r\n", 1)
assert head.startswith(b"HTTP/1.1 101 "), head
assert rest[:3] == b"\x01\x00\x20", rest[:3]
PY

# Two endpoint ids of valid keys, ascending, as the enrollment sends them.
body=$("$python" - <<'PY'
import json
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
ids = sorted(Ed25519PrivateKey.generate().public_key()
             .public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
             for _ in range(2))
print(json.dumps({"endpoints": ids, "version": 1}, separators=(",", ":")))
PY
)

# lease NAME RELAY EXPECTED_PREFIX: enrolls with curl as the relay enroll
# command does and checks the lease.
lease() {
  local name=$1 relay=$2 prefix=$3
  printf '%s' "$body" | curl -q --fail --silent --show-error --noproxy '*' --proto =http \
      --max-time 20 --max-filesize 4096 --header "Content-Type: application/json" \
      --data-binary @- --url "${relay%/}/trial/private/start" >"$scratch/$name.json" \
      2>"$scratch/err" || { fail "$name: curl: $(cat "$scratch/err")"; return; }
  "$python" - "$scratch/$name.json" "$prefix" <<'PY' || fail "$name: lease $(cat "$scratch/$name.json")"
import json, sys, time
lease = json.load(open(sys.argv[1]))
prefix = sys.argv[2]
assert sorted(lease) == ["expires", "relay", "version"], lease
assert lease["version"] == 1 and type(lease["version"]) is int
relay = lease["relay"]
assert relay.startswith(prefix) and len(relay) == len(prefix) + 1 and relay[-1] in "01234567"
now = int(time.time())
assert now < lease["expires"] <= now + 120, (now, lease["expires"])
PY
}

lease plain "$url" "${url%/}/?slot="

start public --url https://relay.example/ 127.0.0.1:0
lease public "$url" "https://relay.example/?slot="

# A malformed enrollment is an HTTP error, which curl --fail reports.
printf '{"endpoints":[],"version":1}' | curl -q --fail --silent --noproxy '*' \
    --data-binary @- "${url%/}/trial/private/start" >/dev/null 2>&1 && fail "empty enrollment accepted"

finish
