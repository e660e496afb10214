/*
 * Builds and advances a Thread's membership state. genesis hashes a labelled thread and
 * administrator key into the first head; each applied Change must name that head and the next
 * revision, and the hash of its signed bytes becomes the new head. Signatures are checked either
 * inline through verify_strict, or beforehand by change_verdicts, which checks all keys once and
 * then verifies every Change on several threads; apply_change with verdicts reuses those answers
 * at the same points of the same check order. The member list stays sorted by unsigned byte order
 * through find_member, insert_member and remove_member.
 */
#include "membership/membership.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include "common/crypto.h"
#include "common/parallel.h"
#include "membership/strict.h"

namespace pt {
namespace {

constexpr const char* GENESIS_LABEL = "TavixNet/ThreadMembershipGenesis/v1";
constexpr const char* CHANGE_LABEL = "TavixNet/ThreadMembershipChange/v1";
constexpr const char* CONSENT_LABEL = "TavixNet/ThreadJoinConsent/v1";

// Unsigned byte comparison of all 32 bytes, the order in which members must be kept for
// find_member's binary search.
bool key_less(const Bytes32& a, const Bytes32& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

Error fail(const char* text) { return Error::other(text); }

// The key a Change's signature is made with.
const Bytes32& change_signer(const Change& change, const Bytes32& administrator) {
  // Every action other than leave, add and remove alike, is signed by the administrator.
  return change.action == ChangeAction::leave ? change.member : administrator;
}

}  // namespace

std::string debug_text(const Membership& state) {
  std::string out = "Membership { thread: " + hex32(state.thread);
  out += ", administrator: " + hex32(state.administrator);
  out += ", members: [";
  for (std::size_t i = 0; i < state.members.size(); ++i) {
    if (i > 0) out += ", ";
    out += hex32(state.members[i]);
  }
  out += "], revision: " + std::to_string(state.revision);
  out += ", head: " + hex32(state.head) + " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const Membership& state) {
  return out << debug_text(state);
}

Result<Membership> genesis(const Bytes32& thread, const Bytes32& administrator) {
  // A fresh StrictKeys holds nothing between calls; only the process-wide is_strict_key memo
  // carries over.
  StrictKeys known;
  return genesis(thread, administrator, known);
}

Result<Membership> genesis(const Bytes32& thread, const Bytes32& administrator,
                           StrictKeys& known) {
  if (!known.check(administrator)) return fail("invalid administrator key");
  Bytes input;
  input.reserve(100);
  append_label(input, GENESIS_LABEL);
  append(input, thread);
  append(input, administrator);
  Membership state;
  state.thread = thread;
  state.administrator = administrator;
  state.members = {administrator};
  state.revision = 0;
  // The revision-0 head depends on both keys, so two Threads with one administrator still start
  // from different heads.
  state.head = sha256(input);
  return state;
}

Change next_change(const Membership& state, ChangeAction action, const Bytes32& member) {
  Change change;
  change.thread = state.thread;
  change.previous = state.head;
  // At revision 2^64−1 this wraps to 0, and apply_checked refuses any change from such a state.
  change.revision = state.revision + 1;
  change.action = action;
  change.member = member;
  return change;
}

Result<Membership> apply_change(const Membership& state, const Change& change) {
  StrictKeys known;
  return apply_change(state, change, known);
}

namespace {

// apply_change, each signature's verdict from `verdicts` when given, else
// from verify_strict through `known` where the check comes.
Result<Membership> apply_checked(const Membership& state, const Change& change,
                                 StrictKeys& known, const ChangeVerdicts* verdicts) {
  // Binding comes first, so a stale change reads as stale even when badly signed. Example: a state
  // at revision 4 with head H accepts only revision 5 with previous H.
  if (change.thread != state.thread || change.previous != state.head ||
      state.revision == std::numeric_limits<std::uint64_t>::max() ||
      change.revision != state.revision + 1) {
    return fail("stale or conflicting membership change");
  }
  if (!known.check(change.member)) return fail("invalid member key");

  // Computed once: it is both the signed message and the source of the next head.
  const Bytes signed_bytes = change_signing_bytes(change);
  const char* refused =
      verdicts ? verdicts->signature
               : verify_strict(change_signer(change, state.administrator), signed_bytes,
                               change.signature, known);
  if (refused) return fail(refused);

  // Looked up in the old list; when absent, index is the insertion point, e.g. members [A, C] and
  // key B give found false, index 1.
  const MemberLookup lookup = find_member(state.members, change.member);
  std::vector<Bytes32> members = clone_members(state.members);

  if (change.action == ChangeAction::add) {
    // Consent is checked only after this, so with 128 members an add is refused as full whatever
    // its consent.
    if (lookup.found || state.members.size() >= MAX_MEMBERS) {
      return fail("existing member or full group");
    }
    refused = verdicts ? verdicts->consent
                       : verify_strict(change.member, join_consent_bytes(change),
                                       change.consent, known);
    if (refused) return fail(refused);
    insert_member(members, lookup.index, change.member);
  } else {  // remove or leave
    // Remove and leave both refuse the administrator and any consent bytes, which belong to add
    // alone.
    if (change.member == state.administrator || !change.consent.empty()) {
      return fail("administrator cannot leave or invalid consent");
    }
    if (!lookup.found) return fail("unknown member");
    remove_member(members, lookup.index);
  }

  Membership next;
  next.thread = state.thread;
  next.administrator = state.administrator;
  next.members = std::move(members);
  next.revision = change.revision;
  // The signed bytes contain the previous head, so each head chains to every Change before it.
  next.head = sha256(signed_bytes);
  return next;
}

}  // namespace

Result<Membership> apply_change(const Membership& state, const Change& change,
                                StrictKeys& known) {
  return apply_checked(state, change, known, nullptr);
}

std::vector<ChangeVerdicts> change_verdicts(const Bytes32& administrator,
                                            std::span<const Change> changes,
                                            StrictKeys& known) {
  std::vector<Bytes32> keys;
  keys.reserve(changes.size() + 1);
  // Duplicates are harmless here: check_all drops repeated and already held keys.
  keys.push_back(administrator);
  for (const Change& change : changes) keys.push_back(change.member);
  known.check_all(keys);

  // One entry per Change, in order; consent stays null for anything but an add.
  std::vector<ChangeVerdicts> verdicts(changes.size());
  for_each_index(changes.size(), [&](std::size_t k) {
    // `known` is not written by the threads: each call checks its keys
    // through a copy of it, where the keys found strict above are a lookup
    // that takes no lock.
    StrictKeys own = known;
    const Change& change = changes[k];
    // Found without any state, so a Change later refused as stale still has a verdict, consulted
    // only once binding passes.
    verdicts[k].signature = verify_strict(change_signer(change, administrator),
                                          change_signing_bytes(change), change.signature, own);
    if (change.action == ChangeAction::add) {
      verdicts[k].consent =
          verify_strict(change.member, join_consent_bytes(change), change.consent, own);
    }
  });
  return verdicts;
}

Result<Membership> apply_change(const Membership& state, const Change& change,
                                StrictKeys& known, const ChangeVerdicts& verdicts) {
  return apply_checked(state, change, known, &verdicts);
}

Bytes change_signing_bytes(const Change& change) {
  Bytes out;
  out.reserve(140);
  append_label(out, CHANGE_LABEL);
  append(out, change.thread);
  append(out, change.previous);
  put_u64_be(out, change.revision);
  // The action travels as one byte, after the big-endian revision.
  out.push_back(static_cast<std::uint8_t>(change.action));
  append(out, change.member);
  return out;
}

Bytes join_consent_bytes(const Change& change) {
  Bytes out;
  out.reserve(170);
  append_label(out, CONSENT_LABEL);
  // The consent message is the whole change message behind its own label, so it never equals the
  // change's signed bytes.
  append(out, change_signing_bytes(change));
  return out;
}

MemberLookup find_member(const std::vector<Bytes32>& members, const Bytes32& key) {
  // Precondition: members sorted by key_less, else the result is meaningless.
  auto it = std::lower_bound(members.begin(), members.end(), key, key_less);
  MemberLookup lookup;
  lookup.index = static_cast<std::size_t>(it - members.begin());
  lookup.found = it != members.end() && *it == key;
  return lookup;
}

std::vector<Bytes32> clone_members(const std::vector<Bytes32>& members) { return members; }

bool insert_member(std::vector<Bytes32>& members, std::size_t index, const Bytes32& key) {
  // index equal to size appends; remove_member needs an index below size.
  if (index > members.size()) return false;
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(index), key);
  return true;
}

bool remove_member(std::vector<Bytes32>& members, std::size_t index) {
  if (index >= members.size()) return false;
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

Bytes32 sha256(ByteView data) { return crypto::sha256(data); }

}  // namespace pt
