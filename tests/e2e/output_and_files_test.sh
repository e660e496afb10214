#!/usr/bin/env bash
# An answer that cannot be written, and entries of an identity directory that
# are not what they should be.
#
# Usage: output_and_files_test.sh PROGRAM
program=$1
source "$(dirname "$0")/harness.sh"

dir="$scratch/id"
run init identity init "$dir" </dev/null
# Any well-formed Thread and administrator: only the Thread file's name counts.
thread=$(printf '%064d' 7)
admin=$(field "$scratch/init.json" 'v["identity"]')

# failed NAME STATUS TEXT: the exit status was 1 and standard error holds TEXT
# and a line feed.
failed() {
  local name=$1 status=$2 text=$3
  [ "$status" -eq 1 ] || fail "$name: exit status $status"
  printf '%s\n' "$text" | cmp -s - "$scratch/err" || fail "$name: standard error: $(head -c 300 "$scratch/err")"
}

# Standard output full or closed: the system's text. A command started with
# standard output closed writes nothing into the files it opens.
"$program" identity show "$dir" </dev/null >/dev/full 2>"$scratch/err"
failed "show to a full device" $? "No space left on device"
"$program" identity show "$dir" </dev/null >&- 2>"$scratch/err"
failed "show to a closed output" $? "Bad file descriptor"
"$program" identity init "$scratch/closed" </dev/null >&- 2>"$scratch/err"
failed "init to a closed output" $? "Bad file descriptor"
for lock in "$dir"/*.lock; do
  [ -s "$lock" ] && fail "lock file written: $lock"
done
[ "$(stat -c %s "$scratch/closed/wrapping.key")" = 32 ] || fail "wrapping key written"
run closed-show identity show "$scratch/closed" </dev/null

# A dangling symbolic link as identity.lock is not followed: its target is
# not created.
rm -f "$dir/identity.lock"
ln -s "$scratch/outside" "$dir/identity.lock"
"$program" identity show "$dir" </dev/null >"$scratch/out" 2>"$scratch/err"
failed "dangling identity.lock" $? "Too many levels of symbolic links"
[ -e "$scratch/outside" ] && fail "dangling identity.lock: its target was created"
rm "$dir/identity.lock"

# A FIFO in place of the Thread file is refused at once, not waited on.
mkfifo -m 600 "$dir/$thread.thread.enc"
for action in read send; do
  printf '"x"' | timeout 60 "$program" group "$action" "$dir" "$thread" "$admin" \
    >"$scratch/out" 2>"$scratch/err"
  failed "FIFO Thread file, $action" $? "state files must be regular files"
done

finish
