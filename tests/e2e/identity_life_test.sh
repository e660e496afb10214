#!/usr/bin/env bash
# A whole life of two identities through the built program: init, a Thread
# made by the administrator, the invitee's KeyPackage, invite, consent, add,
# join, one message each way of the delivery bookkeeping (packets carried by
# hand from the outbox answer), and the read that shows the Event. Then the
# command-line refusals of the identity, invite, consent and group shapes.
#
# Usage: identity_life_test.sh PROGRAM
program=$1
source "$(dirname "$0")/harness.sh"

admin_dir="$scratch/admin"
member_dir="$scratch/member"

run admin-init identity init "$admin_dir" </dev/null
run member-init identity init "$member_dir" </dev/null
admin=$(field "$scratch/admin-init.json" 'v["identity"]')
member=$(field "$scratch/member-init.json" 'v["identity"]')
run admin-show identity show "$admin_dir" </dev/null
[ "$(field "$scratch/admin-show.json" 'v["identity"]')" = "$admin" ] || fail "show differs from init"
[ "$(stat -c %a "$admin_dir")" = 700 ] || fail "directory mode"
[ "$(stat -c %a "$admin_dir/wrapping.key")" = 600 ] || fail "wrapping key mode"

run create identity create-group "$admin_dir" </dev/null
thread=$(field "$scratch/create.json" 'v["thread"]')
run package identity key-package "$member_dir" </dev/null
run package-again identity key-package "$member_dir" </dev/null
cmp -s "$scratch/package.json" "$scratch/package-again.json" || fail "second key-package differs"
[ "$(head -c 14 "$scratch/package.json")" = '{"encoding":"m' ] || fail "key-package key order"

printf '"%s"' "$member" | run invite invite "$admin_dir" "$thread" "$admin"
# The first invite released the identity lock before it printed its answer.
printf '"%s"' "$member" | run invite-again invite "$admin_dir" "$thread" "$admin"
cmp -s "$scratch/invite.json" "$scratch/invite-again.json" || fail "second invite differs"
run consent consent "$member_dir" "$thread" "$admin" <"$scratch/invite.json"
"$python" - "$scratch/consent.json" "$scratch/package.json" >"$scratch/add-input" <<'PY'
import json, sys
invitation = json.load(open(sys.argv[1]))
package = bytes.fromhex(json.load(open(sys.argv[2]))["key_package"])
print(json.dumps({"invitation": invitation, "package": list(package)}))
PY
run add group add "$admin_dir" "$thread" "$admin" <"$scratch/add-input"
field "$scratch/add.json" 'v["welcome"]' >"$scratch/bundle"

run join group join "$member_dir" "$thread" "$admin" <"$scratch/bundle"
[ "$(head -c 11 "$scratch/join.json")" = '{"joined":"' ] || fail "join answer order"
[ "$(field "$scratch/join.json" 'v["joined"]')" = "$thread" ] || fail "joined Thread"
[ -e "$member_dir/join.enc" ] && fail "journal left after the join"
# The KeyPackage was consumed: the next one is new.
run package-after identity key-package "$member_dir" </dev/null
cmp -s "$scratch/package.json" "$scratch/package-after.json" && fail "KeyPackage not consumed"
# A repeated join answers with the receipt again.
run join-again group join "$member_dir" "$thread" "$admin" <"$scratch/bundle"

# confirm NAME RECEIPT-ANSWER OUTBOX-ANSWER: the administrator records the
# receipt and acknowledges the batch.
confirm() {
  "$python" - "$2" "$3" >"$scratch/confirmation" <<'PY'
import json, sys
receipt = json.load(open(sys.argv[1]))["receipt"]
print(json.dumps({"receipt": receipt, "batch_hash": json.load(open(sys.argv[2]))["batch_hash"]}))
PY
  run "$1-delivered" group delivered "$admin_dir" "$thread" "$admin" <"$scratch/confirmation"
  field "$3" 'v["batch"]' | run "$1-ack" group ack "$admin_dir" "$thread" "$admin"
}
confirm welcome "$scratch/join.json" "$scratch/add.json"

printf '"hello member"' | run send group send "$admin_dir" "$thread" "$admin"
field "$scratch/send.json" 'v["batch"][v["targets"][0]["wire_index"]]' >"$scratch/packet"
run receive group receive "$member_dir" "$thread" "$admin" <"$scratch/packet"
confirm message "$scratch/receive.json" "$scratch/send.json"

run read group read "$member_dir" "$thread" "$admin" </dev/null
"$python" - "$scratch/read.json" "$admin" "$member" <<'PY' || fail "read: $(head -c 300 "$scratch/read.json")"
import json, sys
v = json.load(open(sys.argv[1]))
assert len(v["events"]) == 1
event = v["events"][0]
assert event["payload"] == list(b"hello member") and bytes(event["author"]).hex() == sys.argv[2]
assert len(v["members"]) == 2 and v["revision"] == 1
PY

# Command-line shapes and text checks.
refused "identity without DIR" 2 "unsupported experiment arguments" identity show </dev/null
refused "group with four words" 2 "unsupported experiment arguments" group read "$admin_dir" "$thread" </dev/null
refused "six words" 2 "unsupported experiment arguments" group read a b c d e </dev/null
refused "Identity in capitals" 2 "unsupported experiment arguments" Identity show "$admin_dir" </dev/null
refused "group deliver without peers" 1 "EOF while parsing a value at line 1 column 0" \
  group deliver "$admin_dir" "$thread" "$admin" </dev/null
refused "identity word" 1 "expected init, show, key-package or create-group" identity Show "$admin_dir" </dev/null
refused "identity action not UTF-8" 1 "invalid action" identity $'\xff' "$admin_dir" </dev/null
refused "group action not UTF-8" 1 "invalid action" group $'\xc0\xaf' "$admin_dir" "$thread" "$admin" </dev/null
refused "group Thread not UTF-8" 1 "invalid Thread" group read "$admin_dir" $'\xed\xa0\x80' "$admin" </dev/null
refused "group administrator not UTF-8" 1 "invalid administrator" group read "$admin_dir" "$thread" $'\xf4\x90\x80\x80' </dev/null
refused "unknown group action" 1 "unknown group action" group Read "$admin_dir" "$thread" "$admin" </dev/null
refused "short Thread" 1 "expected 64 hexadecimal characters" group read "$admin_dir" "${thread:1}" "$admin" </dev/null

head -c 3145728 /dev/zero >"$scratch/3mib"
refused "group input bound" 1 "group input capacity" group receive "$admin_dir" "$thread" "$admin" <"$scratch/3mib"
head -c 1048577 /dev/zero >"$scratch/over-invitation"
refused "invitation bound" 1 "invitation input capacity" invite "$admin_dir" nothex "$admin" <"$scratch/over-invitation"
refused "invite Thread not UTF-8" 1 "invalid Thread" invite "$admin_dir" $'\xff' "$admin" <"$scratch/over-invitation"
head -c 1048576 /dev/zero | tr '\0' ' ' >"$scratch/at-invitation"
refused "invitation at the bound" 1 "expected 64 hexadecimal characters" consent "$admin_dir" nothex "$admin" <"$scratch/at-invitation"
refused "invite not a string" 1 "invalid type: integer \`1\`, expected a string at line 1 column 1" \
  invite "$admin_dir" "$thread" "$admin" <<<'1'

# The identity lock held by another process.
flock -o "$admin_dir/identity.lock" "$program" group read "$admin_dir" "$thread" "$admin" \
  </dev/null >"$scratch/out" 2>"$scratch/err"
[ $? -eq 1 ] || fail "busy: exit status"
printf 'state busy: lock acquisition failed because the operation would block\n' |
  cmp -s - "$scratch/err" || fail "busy: $(cat "$scratch/err")"

finish
