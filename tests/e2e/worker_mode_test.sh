#!/usr/bin/env bash
# The hidden worker mode of the built program, on its refusals: an over-long
# request, a malformed one, a checkpoint whose lock another process holds and
# a checkpoint that does not open. Each fails with exit status 1, its text on
# standard error and nothing on standard output.
#
# Usage: worker_mode_test.sh PROGRAM
program=$1
source "$(dirname "$0")/harness.sh"

# "[v,v,...]" with 32 elements.
bytes32() {
  local out="[$1" i
  for ((i = 1; i < 32; i++)); do out+=",$1"; done
  printf '%s]' "$out"
}

# expect NAME INPUT-FILE PATH TEXT: exit status 1, exactly TEXT and a line
# feed on standard error, nothing on standard output.
expect() {
  local name=$1 input=$2 path=$3 text=$4
  "$program" --receive-checkpoint "$path" <"$input" >"$scratch/out" 2>"$scratch/err"
  check "$name" $? "$text"
}

check() {
  local name=$1 status=$2 text=$3
  [ "$status" -eq 1 ] || fail "$name: exit status $status"
  [ -s "$scratch/out" ] && fail "$name: standard output not empty"
  printf '%s\n' "$text" | cmp -s - "$scratch/err" || fail "$name: standard error: $(head -c 300 "$scratch/err")"
}

path="$scratch/thread.enc"

# Size: one byte over the limit is refused before parsing; exactly the limit
# reaches the reader (here: blanks only).
head -c 2097153 /dev/zero >"$scratch/over"
expect "over the limit" "$scratch/over" "$path" "worker request too large"
head -c 2097152 /dev/zero | tr '\0' ' ' >"$scratch/at-limit"
expect "at the limit" "$scratch/at-limit" "$path" "EOF while parsing a value at line 1 column 2097152"

printf '{"note":1}' >"$scratch/note"
expect "unknown field" "$scratch/note" "$path" \
  'unknown field `note`, expected one of `key`, `administrator`, `change`, `wire` at line 1 column 7'

# A well-formed request; the file it names does not exist.
zero=$(bytes32 0)
change=$(printf '{"thread":%s,"previous":%s,"revision":1,"action":"add","member":%s,"signature":[],"consent":[]}' \
  "$zero" "$zero" "$zero")
printf '{"key":%s,"administrator":%s,"change":%s,"wire":[1]}' "$zero" "$zero" "$change" \
  >"$scratch/request"

short="[$zero,$zero,$change]"
printf '%s' "$short" >"$scratch/short"
expect "three elements" "$scratch/short" "$path" \
  "invalid length 3, expected struct ReceiveRequest with 4 elements at line 1 column ${#short}"

# Another process holds the checkpoint's lock (flock(2) on thread.lock).
flock -o "$scratch/thread.lock" "$program" --receive-checkpoint "$path" <"$scratch/request" \
  >"$scratch/out" 2>"$scratch/err"
check "held lock" $? "state busy: lock acquisition failed because the operation would block"
[ -e "$path" ] && fail "held lock: checkpoint file created"

"$program" --receive-checkpoint "$path" <"$scratch/request" >"$scratch/out" 2>"$scratch/err"
status=$?
[ "$status" -eq 1 ] || fail "missing checkpoint: exit status $status"
[ -s "$scratch/out" ] && fail "missing checkpoint: standard output not empty"
[ -s "$scratch/err" ] || fail "missing checkpoint: standard error empty"
[ -e "$path" ] && fail "missing checkpoint: checkpoint file created"
[ -e "$scratch/thread.lock" ] || fail "missing checkpoint: lock file not left in place"

finish
