#!/usr/bin/env bash
# Files written by an earlier program still open and act: the identity
# directories of tests/data/compat (see its README) give the same show, read
# and outbox answers as when they were written; then the member receives the
# administrator's pending message and answers it, and makes a KeyPackage.
#
# Usage: compat_test.sh PROGRAM FIXTURE-DIR
program=$1
fixture=$2
source "$(dirname "$0")/harness.sh"

thread=$(cat "$fixture/answers/thread")
admin=$(cat "$fixture/answers/administrator")

# Git keeps no owner-only modes: restore those the identity checks ask for.
for name in admin member; do
  cp -r "$fixture/$name" "$scratch/$name"
  chmod 700 "$scratch/$name"
  chmod 600 "$scratch/$name"/*
done

for name in admin member; do
  run "$name-show" identity show "$scratch/$name" </dev/null
  run "$name-read" group read "$scratch/$name" "$thread" "$admin" </dev/null
  run "$name-outbox" group outbox "$scratch/$name" "$thread" "$admin" </dev/null
  for answer in show read outbox; do
    cmp -s "$fixture/answers/$name-$answer.json" "$scratch/$name-$answer.json" ||
      fail "$name $answer differs: $(head -c 300 "$scratch/$name-$answer.json")"
  done
done

field "$scratch/admin-outbox.json" 'v["batch"][0]' |
  run member-receive group receive "$scratch/member" "$thread" "$admin"
printf '"after the upgrade"' | run member-send group send "$scratch/member" "$thread" "$admin"
field "$scratch/member-send.json" 'v["batch"][0]' |
  run admin-receive group receive "$scratch/admin" "$thread" "$admin"
for name in admin member; do
  run "$name-read-after" group read "$scratch/$name" "$thread" "$admin" </dev/null
  "$python" - "$scratch/$name-read-after.json" <<'PY' || fail "$name Events after acting"
import json, sys
v = json.load(open(sys.argv[1]))
texts = [b"hello member", b"hello administrator", b"still pending", b"after the upgrade"]
assert [bytes(e["payload"]) for e in v["events"]] == texts, v["events"]
assert len(v["members"]) == 3 and v["revision"] == 2
PY
done

run member-package identity key-package "$scratch/member" </dev/null
run member-show-after identity show "$scratch/member" </dev/null
cmp -s "$fixture/answers/member-show.json" "$scratch/member-show-after.json" ||
  fail "identity changed by key-package"

finish
