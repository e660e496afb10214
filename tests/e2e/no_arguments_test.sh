#!/usr/bin/env bash
# The program started without arguments runs its MLS experiment and then its
# governed experiment: exactly the nine PASS lines, exit status 0, their files
# under TMPDIR (else /tmp) and nothing left behind. Argument shapes it does
# not know exit with 2.
#
# Usage: no_arguments_test.sh PROGRAM
program=$1
source "$(dirname "$0")/harness.sh"

pass_lines() {
  printf '%s\n' \
    "PASS eight members joined using serialized Welcome" \
    "PASS concurrent senders, reverse delivery and replay refusal after storage reload" \
    "PASS malformed ciphertext refused without losing valid message" \
    "PASS removed member cannot decrypt new epoch or write into it; offline member catches up" \
    "PASS late join excludes earlier history; signed Tavix Events survive encrypted disk reload" \
    "PASS TCP oversized/forged refusal, commit-before-lost-ack and exact retry" \
    "PASS fresh process applies and persists received membership commit" \
    "PASS separate-process duplicate receive preserves committed epoch" \
    "PASS authorized MLS membership, rejected-commit rollback and combined policy/key checkpoint"
}
pass_lines >"$scratch/expected"

# TMPDIR set to an empty directory: the nine lines, and the directory stays empty.
mkdir "$scratch/tmp"
TMPDIR="$scratch/tmp" "$program" >"$scratch/out" 2>"$scratch/err"
status=$?
[ "$status" -eq 0 ] || fail "no arguments: exit status $status: $(cat "$scratch/err")"
cmp -s "$scratch/out" "$scratch/expected" || fail "no arguments: standard output differs"
[ -s "$scratch/err" ] && fail "no arguments: standard error not empty"
[ -z "$(ls -A "$scratch/tmp")" ] || fail "files left in TMPDIR: $(ls -A "$scratch/tmp")"

# TMPDIR naming a missing directory: the first reload (scenario 2) cannot make
# its directory, so the run ends abnormally after the first line, which was
# already flushed.
# (The braces keep the shell's note on the abort out of the test log.)
{ TMPDIR="$scratch/missing" "$program" >"$scratch/out" 2>"$scratch/err"; } 2>/dev/null
status=$?
[ "$status" -gt 2 ] || fail "missing TMPDIR: exit status $status"
head -n 1 "$scratch/expected" | cmp -s - "$scratch/out" || fail "missing TMPDIR: standard output"
grep -q "reload directory" "$scratch/err" || fail "missing TMPDIR: standard error: $(cat "$scratch/err")"

# A directory left with the governed experiment's name (same process id: the
# shell execs the program): the MLS experiment passes, the governed one ends
# the run before writing any Thread file.
mkdir "$scratch/left"
{ TMPDIR="$scratch/left" bash -c 'mkdir "$TMPDIR/tavix-governed-$$" && exec "$1"' - "$program" \
  >"$scratch/out" 2>"$scratch/err"; } 2>/dev/null
status=$?
[ "$status" -gt 2 ] || fail "leftover directory: exit status $status"
head -n 5 "$scratch/expected" | cmp -s - "$scratch/out" || fail "leftover directory: standard output"
grep -q "governed directory" "$scratch/err" || fail "leftover directory: standard error: $(cat "$scratch/err")"
left=$(ls -A "$scratch/left"/tavix-governed-* 2>/dev/null)
[ -z "$left" ] || fail "leftover directory: files written: $left"

# TMPDIR unset: /tmp, and nothing named after this process is left there.
env -u TMPDIR "$program" >"$scratch/out" 2>"$scratch/err" &
pid=$!
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "TMPDIR unset: exit status $status"
cmp -s "$scratch/out" "$scratch/expected" || fail "TMPDIR unset: standard output differs"
left=$(find /tmp -maxdepth 1 \( -name "tavix-mls-$pid-*" -o -name "tavix-governed-$pid" \) \
  2>/dev/null)
[ -z "$left" ] || fail "left in /tmp: $left"

# Shapes without a command: one argument, a known word with the wrong count,
# a word in capitals, six arguments.
while IFS= read -r line; do
  read -r -a args <<<"$line"
  "$program" "${args[@]}" >"$scratch/out" 2>"$scratch/err" </dev/null
  status=$?
  [ "$status" -eq 2 ] || fail "'$line': exit status $status"
  [ -s "$scratch/out" ] && fail "'$line': standard output not empty"
  printf 'unsupported experiment arguments\n' | cmp -s - "$scratch/err" ||
    fail "'$line': standard error: $(cat "$scratch/err")"
done <<'SHAPES'
x
identity
identity show
Serve a b c d
group a b c
a b c d e f
SHAPES

# PASS lines that cannot be written end the run as a failed step.
(cd "$scratch" && TMPDIR="$scratch" "$program" >/dev/full 2>"$scratch/err" </dev/null)
status=$?
[ "$status" -ne 0 ] || fail "experiments to a full device: exit status 0"
grep -q '^PASS line: No space left on device$' "$scratch/err" ||
  fail "experiments to a full device: $(head -c 300 "$scratch/err")"

finish
