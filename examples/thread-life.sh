#!/usr/bin/env bash
# A Thread's life, as the README walks it: alice creates a Thread, adds bob
# and carries his packets by hand; then bob serves an ingress that alice
# delivers to, while she adds carol; then bob and carol serve through a local
# relay that alice delivers through. bob and carol read what alice wrote.
#
# Usage: examples/thread-life.sh [PROGRAM [RELAY-SERVER]]
# PROGRAM defaults to build/private-thread, RELAY-SERVER to build/relay-server
# (without it, and not named, the relay part is skipped). Needs jq, python3
# and curl. Works in a scratch directory that it removes; exits 0 only when
# every step gave the answer it expects.
set -Eeuo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$(realpath -m "${1:-$root/build/private-thread}")
relay_program=$(realpath -m "${2:-$root/build/relay-server}")
[ -x "$program" ] || { echo "thread-life: no program at $program (make run builds it)" >&2; exit 1; }
if [ ! -x "$relay_program" ]; then
  [ $# -ge 2 ] && { echo "thread-life: no relay server at $relay_program" >&2; exit 1; }
  relay_program=
fi
command -v jq >/dev/null || { echo "thread-life: needs jq (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/thread-life-XXXXXX")
# The services started below run until killed: here, by their process ids.
cleanup() {
  trap - ERR
  set +e
  kill $(jobs -p) 2>/dev/null
  wait 2>/dev/null
  cd / && rm -rf "$work"
}
trap cleanup EXIT
trap '[ "$BASH_SUBSHELL" -gt 0 ] || echo "thread-life: line $LINENO failed: $BASH_COMMAND" >&2' ERR
cd "$work"

# The programs by the names the README uses.
mkdir bin
ln -s "$program" bin/private-thread
[ -n "$relay_program" ] && ln -s "$relay_program" bin/relay-server
PATH=$work/bin:$PATH

# expect FILTER [JQ-OPTIONS...]: passes one JSON answer through when the jq
# FILTER holds for it, and fails loudly otherwise.
expect() {
  local answer
  answer=$(cat)
  jq -e "${@:2}" "$1" <<<"$answer" >/dev/null || { echo "unexpected answer: $answer" >&2; return 1; }
  printf '%s\n' "$answer"
}

# wait_for_line FILE PREFIX: waits (at most 30 s) for a line of FILE that
# starts with PREFIX and prints the rest of that line.
wait_for_line() {
  local line
  for _ in $(seq 300); do
    line=$(grep -m 1 "^$2" "$1" || true)
    [ -n "$line" ] && { printf '%s\n' "${line#"$2"}"; return; }
    sleep 0.1
  done
  echo "no line '$2' in $1: $(cat "$1")" >&2
  return 1
}

# Conversions. Identities, Thread ids and KeyPackages are lower-case
# hexadecimal on the command line and in answers, but arrays of numbers (one
# per byte) inside records; message payloads are arrays of UTF-8 bytes.
hex_to_bytes() {
  jq -cn --arg hex "$1" '$hex | explode | map(if . >= 97 then . - 87 else . - 48 end)
    | [range(0; length; 2) as $i | .[$i] * 16 + .[$i + 1]]'
}
bytes_to_hex() {
  jq -r 'map((. / 16 | floor), . % 16) | map("0123456789abcdef"[.:. + 1]) | join("")'
}
utf8_text() {
  python3 -c 'import json, sys; [print(bytes(json.loads(line)).decode()) for line in sys.stdin]'
}

# --- By hand: the packets and receipts carried between the two.

ADMIN=$(private-thread identity init alice | jq -er .identity)
BOB=$(private-thread identity init bob | jq -er .identity)
THREAD=$(private-thread identity create-group alice | jq -er .thread)

private-thread identity key-package bob >package.json
echo "\"$BOB\"" | private-thread invite alice "$THREAD" "$ADMIN" >invitation.json
private-thread consent bob "$THREAD" "$ADMIN" <invitation.json >consented.json
jq -c --argjson package "$(hex_to_bytes "$(jq -r .key_package package.json)")" \
  '{invitation: ., package: $package}' consented.json >add.json
private-thread group add alice "$THREAD" "$ADMIN" <add.json | expect .welcome >outbox.json

jq .welcome outbox.json | private-thread group join bob "$THREAD" "$ADMIN" >joined.json
jq -c --slurpfile joined joined.json '{batch_hash, receipt: $joined[0].receipt}' outbox.json |
  private-thread group delivered alice "$THREAD" "$ADMIN" | expect .recorded
jq -c .batch outbox.json | private-thread group ack alice "$THREAD" "$ADMIN" | expect .acknowledged

echo '"hello"' | private-thread group send alice "$THREAD" "$ADMIN" | expect '.queued_messages == 0' >/dev/null
jq -n --arg text 'héllo ✓' '$text' | private-thread group send alice "$THREAD" "$ADMIN" |
  expect '.queued_messages == 1' >/dev/null

for batch in 1 2; do
  private-thread group outbox alice "$THREAD" "$ADMIN" >outbox.json
  jq -c --argjson bob "$(hex_to_bytes "$BOB")" \
    '.batch[.targets[] | select(.recipient == $bob) | .wire_index]' outbox.json >packet.json
  private-thread group receive bob "$THREAD" "$ADMIN" <packet.json | expect .committed >received.json
  jq -c --slurpfile received received.json '{batch_hash, receipt: $received[0].receipt}' outbox.json |
    private-thread group delivered alice "$THREAD" "$ADMIN" | expect .recorded
  jq -c .batch outbox.json | private-thread group ack alice "$THREAD" "$ADMIN" | expect .acknowledged
done

private-thread group read bob "$THREAD" "$ADMIN" >read.json
jq -c '.events[].payload' read.json | utf8_text | tee bob.txt
printf '%s\n' hello 'héllo ✓' | diff - bob.txt
[ "$(jq -c '.events[0].author' read.json | bytes_to_hex)" = "$ADMIN" ]

# --- Over HTTP: bob's ingress, alice's group deliver.

private-thread serve bob "$THREAD" "$ADMIN" 127.0.0.1:0 2>bob-serve.log &
BOB_SERVE=$!
BOB_URL=http://$(wait_for_line bob-serve.log 'private Thread ingress listening on ')/
jq -n --argjson bob "$(hex_to_bytes "$BOB")" --arg url "$BOB_URL" \
  '[{identity: $bob, url: $url}]' >peers.json

echo '"over HTTP"' | private-thread group send alice "$THREAD" "$ADMIN" >/dev/null
private-thread group deliver alice "$THREAD" "$ADMIN" <peers.json | expect .complete

CAROL=$(private-thread identity init carol | jq -er .identity)
private-thread identity key-package carol >package.json
echo "\"$CAROL\"" | private-thread invite alice "$THREAD" "$ADMIN" >invitation.json
private-thread consent carol "$THREAD" "$ADMIN" <invitation.json >consented.json
jq -c --argjson package "$(hex_to_bytes "$(jq -r .key_package package.json)")" \
  '{invitation: ., package: $package}' consented.json >add.json
private-thread group add alice "$THREAD" "$ADMIN" <add.json >outbox.json
private-thread group deliver alice "$THREAD" "$ADMIN" <peers.json |
  expect '.batch_delivered == false and .failures[0].error == $welcome' \
    --arg welcome "recipient must import Welcome and return its signed receipt"
jq .welcome outbox.json | private-thread group join carol "$THREAD" "$ADMIN" >joined.json
jq -c --slurpfile joined joined.json '{batch_hash, receipt: $joined[0].receipt}' outbox.json |
  private-thread group delivered alice "$THREAD" "$ADMIN" | expect .recorded
private-thread group deliver alice "$THREAD" "$ADMIN" <peers.json | expect .complete
kill "$BOB_SERVE"

private-thread group read bob "$THREAD" "$ADMIN" | expect '.members | length == 3' >read.json
jq -c '.events[-1].payload' read.json | utf8_text | tee bob.txt
echo 'over HTTP' | diff - bob.txt

# --- Through a relay: bob and carol serve, alice delivers.

if [ -z "$relay_program" ]; then
  echo "thread-life: relay part skipped (no build/relay-server)" >&2
  exit 0
fi

relay-server 127.0.0.1:0 >relay.log &
RELAY=$(wait_for_line relay.log '')

for who in alice bob carol; do
  identity=$(private-thread identity show "$who" | jq -er .identity)
  private-thread relay identity "$who" |
    jq -c --argjson identity "$(hex_to_bytes "$identity")" '{identity: $identity} + .'
done | jq -sc . >relay-peers.json

private-thread relay enroll alice "$THREAD" "$ADMIN" "$RELAY" <relay-peers.json |
  expect '.relay | startswith($slot)' --arg slot "${RELAY}?slot="

private-thread relay serve bob "$THREAD" "$ADMIN" "$RELAY" <relay-peers.json 2>bob-relay.log &
private-thread relay serve carol "$THREAD" "$ADMIN" "$RELAY" <relay-peers.json 2>carol-relay.log &
wait_for_line bob-relay.log 'private Thread relay listening as ' >/dev/null
wait_for_line carol-relay.log 'private Thread relay listening as ' >/dev/null

jq -n --arg text 'through the relay ✓' '$text' | private-thread group send alice "$THREAD" "$ADMIN" >/dev/null
private-thread relay deliver alice "$THREAD" "$ADMIN" "$RELAY" <relay-peers.json | expect .complete

private-thread group read bob "$THREAD" "$ADMIN" | jq -c '.events[].payload' | utf8_text | tee bob.txt
printf '%s\n' hello 'héllo ✓' 'over HTTP' 'through the relay ✓' | diff - bob.txt
private-thread group read carol "$THREAD" "$ADMIN" | jq -c '.events[].payload' | utf8_text | tee carol.txt
echo 'through the relay ✓' | diff - carol.txt
