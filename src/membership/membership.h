// The membership log of a Thread: the state reached from genesis by applying
// signed Changes, each moving a hash-chain head forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "membership/change.h"
#include "membership/strict.h"

namespace pt {

inline constexpr std::size_t MAX_MEMBERS = 128;

// Built only by genesis and apply_change: members sorted ascending without
// repeats, the administrator among them, at most MAX_MEMBERS keys.
struct Membership {
  Bytes32 thread{};
  Bytes32 administrator{};
  std::vector<Bytes32> members;
  std::uint64_t revision = 0;
  Bytes32 head{};

  bool operator==(const Membership&) const = default;
};

// "Membership { thread: …, administrator: …, members: [ … ], revision: N,
// head: … }" with hexadecimal keys, for failure messages.
std::string debug_text(const Membership& state);
std::ostream& operator<<(std::ostream& out, const Membership& state);

// The state of a new Thread: the administrator alone, revision 0.
Result<Membership> genesis(const Bytes32& thread, const Bytes32& administrator);
// The state after `change`, or the reason it does not apply to `state`.
Result<Membership> apply_change(const Membership& state, const Change& change);
// The Change that follows `state`, not yet signed: its Thread, its head as
// the previous, the next revision, and `action` on `member`.
Change next_change(const Membership& state, ChangeAction action, const Bytes32& member);
// The same two, with every key checked through `known`: a replay of a whole
// log checks the administrator's and each member's key once.
Result<Membership> genesis(const Bytes32& thread, const Bytes32& administrator,
                           StrictKeys& known);
Result<Membership> apply_change(const Membership& state, const Change& change,
                                StrictKeys& known);

// What verify_strict says of a Change's signature (under the administrator's
// key, or the member's own for leave) and, for an add, of its consent:
// nothing for an acceptance, else the refusal text.
struct ChangeVerdicts {
  const char* signature = nullptr;
  const char* consent = nullptr;
};
// The verdicts of each of `changes` in a log of `administrator`, whatever
// the state it meets: the administrator's and the members' keys are checked
// through `known` first (StrictKeys::check_all), then the signatures, on a
// few threads when there are many (for_each_index).
std::vector<ChangeVerdicts> change_verdicts(const Bytes32& administrator,
                                            std::span<const Change> changes,
                                            StrictKeys& known);
// apply_change with its verdicts found beforehand by change_verdicts, under
// the administrator of `state`: the same checks in the same order, each
// signature's refusal taken from `verdicts`, so the same state or the same
// first refusal.
Result<Membership> apply_change(const Membership& state, const Change& change,
                                StrictKeys& known, const ChangeVerdicts& verdicts);

// The 140 bytes signed for a Change (the administrator's, or the member's own
// for leave).
Bytes change_signing_bytes(const Change& change);
// The 170 bytes a joining member signs to consent to its add.
Bytes join_consent_bytes(const Change& change);

struct MemberLookup {
  bool found = false;
  std::size_t index = 0;  // where the key is, or where it would be inserted
};
// Binary search of a sorted key list, keys compared as unsigned bytes.
MemberLookup find_member(const std::vector<Bytes32>& members, const Bytes32& key);
std::vector<Bytes32> clone_members(const std::vector<Bytes32>& members);
// Both change nothing and give false for an index out of range.
bool insert_member(std::vector<Bytes32>& members, std::size_t index, const Bytes32& key);
bool remove_member(std::vector<Bytes32>& members, std::size_t index);

Bytes32 sha256(ByteView data);

}  // namespace pt
