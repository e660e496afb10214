/*
 * Tests the membership log of a Thread. genesis builds the first state from a thread and an
 * administrator key, and apply_change takes a state and a signed Change to the next state,
 * advancing revision and head. The fixture starts from genesis with key 1 as administrator and
 * adds key 2. Its helpers build each Change with next_change from the current state and sign it as
 * its action requires. Other tests pin the signing byte layout, the order in which refusals are
 * decided, the sorted member-list helpers, the text form and SHA-256.
 */
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "membership/membership.h"
#include "membership/log_builders.h"

namespace pt {
namespace {

using testing::filled;
using testing::signed_by;
using testing::with_consent;
using testing::test_key;
using testing::TestKey;

using testing::THREAD;

// Computed outside this code with Python's hashlib and cryptography, seeds as
// in test_key (n big-endian, then 28 bytes of 0x5a), thread = 32 bytes 0x11:
//   g = sha256(b"TavixNet/ThreadMembershipGenesis/v1\0" + thread + pub(1))
//   c = sha256(b"TavixNet/ThreadMembershipChange/v1\0" + thread + g
//              + (1).to_bytes(8, "big") + b"\x01" + pub(2))
constexpr const char* ADMIN_PUBLIC = "e4187ff337f617827cd23761762913dbd741142102f248cee2587be1998f6505";
constexpr const char* GENESIS_HEAD = "2afe0d7e8282caf1e87693b8d8ea1a4353ac58d277c1f5d43e1e276a965fe59f";
constexpr const char* FIRST_ADD_HEAD = "2a13a0a886ad4a87ef5cd28cfe7a06b55ab2e4a90804b7a58742f9967bb79aec";

class MembershipLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = genesis(THREAD, admin.public_key);
    ASSERT_TRUE(g.ok()) << g.error().text();
    start = *g;
    two = applied(start, add(start, bob));
  }

  // An add is signed by the administrator and carries the joiner's consent, signed over
  // join_consent_bytes.
  Change add(const Membership& s, const TestKey& joiner) const {
    return with_consent(signed_by(next_change(s, ChangeAction::add, joiner.public_key), admin),
                        joiner);
  }
  // A remove is signed by the administrator and has no consent.
  Change remove(const Membership& s, const Bytes32& member) const {
    return signed_by(next_change(s, ChangeAction::remove, member), admin);
  }
  // A leave is signed by the leaving member itself, not by the administrator.
  static Change leave(const Membership& s, const TestKey& member) {
    return signed_by(next_change(s, ChangeAction::leave, member.public_key), member);
  }
  // On refusal this records a failure and hands back the input state, so a test continues from a
  // known state.
  static Membership applied(const Membership& s, const Change& c) {
    auto next = apply_change(s, c);
    EXPECT_TRUE(next.ok()) << next.error().text();
    return next.ok() ? *next : s;
  }

  TestKey admin = test_key(1);
  TestKey bob = test_key(2);
  TestKey carol = test_key(3);
  Membership start;  // genesis
  Membership two;    // admin and bob
};

// Genesis is deterministic: the same thread and key give an equal state at revision 0 with the
// administrator as sole member. Another thread gives another head.
TEST_F(MembershipLog, GenesisKnownAnswer) {
  EXPECT_EQ(hex32(admin.public_key), ADMIN_PUBLIC);
  EXPECT_EQ(start.thread, THREAD);
  EXPECT_EQ(start.administrator, admin.public_key);
  EXPECT_EQ(start.members, std::vector<Bytes32>{admin.public_key});
  EXPECT_EQ(start.revision, 0u);
  EXPECT_EQ(hex32(start.head), GENESIS_HEAD);
  auto again = genesis(THREAD, admin.public_key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, start);
  auto other = genesis(filled(0x12), admin.public_key);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->head, start.head);
}

TEST_F(MembershipLog, GenesisRefusesNonStrictAdministrator) {
  // Each key here fails the strict key rule: all zeros, the neutral point, the order-two point,
  // and the administrator's point plus that order-two point, which crypto_core_ed25519_add
  // produces without error.
  Bytes32 neutral{};
  neutral[0] = 1;
  Bytes32 order_two = filled(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  Bytes32 mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), admin.public_key.data(), order_two.data()), 0);
  for (const Bytes32& key : {Bytes32{}, neutral, order_two, mixed}) {
    auto g = genesis(THREAD, key);
    ASSERT_FALSE(g.ok()) << hex32(key);
    EXPECT_EQ(g.error(), Error::other("invalid administrator key"));
  }
}

// The first add moves the revision to 1 and sets head to the SHA-256 of the change's signing
// bytes. The members stay sorted, not in joining order.
TEST_F(MembershipLog, FirstAddKnownAnswer) {
  Change c = add(start, bob);
  EXPECT_EQ(two.thread, THREAD);
  EXPECT_EQ(two.administrator, admin.public_key);
  EXPECT_EQ(two.revision, 1u);
  EXPECT_EQ(hex32(two.head), FIRST_ADD_HEAD);
  EXPECT_EQ(two.head, sha256(change_signing_bytes(c)));
  std::vector<Bytes32> expected = {admin.public_key, bob.public_key};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(two.members, expected);
}

// Change signing bytes are 140 long: a 35-byte prefix, the thread at 35..67, the previous head at
// 67..99, and the revision as 8 big-endian bytes at 99..107. Then come the action at 107 (add 1,
// remove 2, leave 3) and the member at 108..140. Consent bytes are a 30-byte prefix followed by
// those 140 bytes, 170 in all.
TEST_F(MembershipLog, SigningBytesLayout) {
  Change c = next_change(two, ChangeAction::remove, bob.public_key);
  c.revision = 0x0102030405060708;
  c.signature = Bytes(64, 7);  // neither signature nor consent is covered
  c.consent = Bytes(3, 9);
  Bytes b = change_signing_bytes(c);
  ASSERT_EQ(b.size(), 140u);
  EXPECT_EQ(as_text(ByteView(b).first(35)), std::string_view("TavixNet/ThreadMembershipChange/v1\0", 35));
  EXPECT_TRUE(std::equal(c.thread.begin(), c.thread.end(), b.begin() + 35));
  EXPECT_TRUE(std::equal(c.previous.begin(), c.previous.end(), b.begin() + 67));
  EXPECT_EQ(hex_encode(ByteView(b).subspan(99, 8)), "0102030405060708");
  EXPECT_EQ(b[107], 2);
  EXPECT_TRUE(std::equal(c.member.begin(), c.member.end(), b.begin() + 108));
  c.action = ChangeAction::add;
  EXPECT_EQ(change_signing_bytes(c)[107], 1);
  c.action = ChangeAction::leave;
  EXPECT_EQ(change_signing_bytes(c)[107], 3);

  Bytes consent = join_consent_bytes(c);
  ASSERT_EQ(consent.size(), 170u);
  EXPECT_EQ(as_text(ByteView(consent).first(30)), std::string_view("TavixNet/ThreadJoinConsent/v1\0", 30));
  EXPECT_EQ(Bytes(consent.begin() + 30, consent.end()), change_signing_bytes(c));
}

// apply_change checks a Change in a fixed order and reports the first failure. The single-fault
// cases give each message, and the paired ones fix the order. Binding (thread, revision one above
// the state's, previous equal to its head) comes before the member key, and the member key before
// the signature. The signature and the consent rule each come before the unknown-member check, and
// the existing-member check comes before the consent signature.
TEST_F(MembershipLog, RefusalsInStepOrder) {
  const Membership at_max = [&] {
    Membership s = two;
    s.revision = std::numeric_limits<std::uint64_t>::max();
    return s;
  }();
  Change wrap = add(at_max, carol);  // its revision wrapped to 0
  Change other_thread = [&] {
    Membership s = two;
    s.thread = filled(0x12);
    return add(s, carol);
  }();
  Change skip = [&] {
    Change c = next_change(two, ChangeAction::add, carol.public_key);
    c.revision = 3;
    return with_consent(signed_by(c, admin), carol);
  }();
  Change wrong_previous = [&] {
    Change c = next_change(two, ChangeAction::add, carol.public_key);
    c.previous = start.head;
    return with_consent(signed_by(c, admin), carol);
  }();
  // A zero member key fails the strict key rule; the unsigned copy shows that this rule is checked
  // before any signature.
  Change zero_member = signed_by(next_change(two, ChangeAction::remove, Bytes32{}), admin);
  Change zero_member_unsigned = next_change(two, ChangeAction::remove, Bytes32{});
  Change other_thread_unsigned = other_thread;
  other_thread_unsigned.signature.clear();
  Change add_by_member = with_consent(
      signed_by(next_change(two, ChangeAction::add, carol.public_key), carol), carol);
  Change leave_by_admin = signed_by(next_change(two, ChangeAction::leave, bob.public_key), admin);
  Change no_signature = next_change(two, ChangeAction::remove, bob.public_key);
  Change zero_signature = no_signature;
  // An all-zero signature has the right length, but its R fails the strict encoding rule.
  zero_signature.signature = Bytes(64, 0);
  Change remove_with_consent = remove(two, bob.public_key);
  remove_with_consent.consent = Bytes{1};
  Change leave_with_consent = leave(two, bob);
  // Even a real consent by the leaving member is refused, since only an add may carry consent.
  leave_with_consent.consent = bob.sign(join_consent_bytes(leave_with_consent));
  Change unknown_bad_signature =
      signed_by(next_change(two, ChangeAction::remove, carol.public_key), bob);
  Change empty_consent = add(two, carol);
  empty_consent.consent.clear();
  Change consent_other_revision = add(two, carol);
  {
    // The consent is made over this same change moved to revision 7, so it does not cover this
    // change's bytes.
    Change moved = consent_other_revision;
    moved.revision = 7;
    consent_other_revision.consent = carol.sign(join_consent_bytes(moved));
  }
  Change consent_by_admin = add(two, carol);
  consent_by_admin.consent = admin.sign(join_consent_bytes(consent_by_admin));
  Change consent_over_change_bytes = add(two, carol);
  // Signing the change bytes instead of join_consent_bytes omits the consent prefix, so the
  // consent fails.
  consent_over_change_bytes.consent = carol.sign(change_signing_bytes(consent_over_change_bytes));

  // Two faults at once: the earlier step decides the text.
  Change other_thread_zero_member = [&] {
    Membership s = two;
    s.thread = filled(0x12);
    return signed_by(next_change(s, ChangeAction::remove, Bytes32{}), admin);
  }();
  Change remove_non_member_with_consent = remove(two, carol.public_key);
  remove_non_member_with_consent.consent = Bytes{1};
  Change add_member_empty_consent = add(two, bob);
  add_member_empty_consent.consent.clear();

  const char* STALE = "stale or conflicting membership change";
  const char* ADMIN = "administrator cannot leave or invalid consent";
  struct Case {
    const char* name;
    const Membership& state;
    Change change;
    const char* text;
  };
  const Case cases[] = {
      {"revision 2 after genesis", start,
       [&] {
         Change c = next_change(start, ChangeAction::add, bob.public_key);
         c.revision = 2;
         return with_consent(signed_by(c, admin), bob);
       }(),
       STALE},
      {"revision skips one", two, skip, STALE},
      {"replayed", two, add(start, bob), STALE},
      {"previous not the head", two, wrong_previous, STALE},
      {"other thread", two, other_thread, STALE},
      {"other thread, binding before signature", two, other_thread_unsigned, STALE},
      {"no revision after the largest", at_max, wrap, STALE},
      {"member key not strict", two, zero_member, "invalid member key"},
      {"member key before signature", two, zero_member_unsigned, "invalid member key"},
      {"add signed by the member", two, add_by_member, "signature"},
      {"leave signed by the administrator", two, leave_by_admin, "signature"},
      {"empty signature", two, no_signature, "signature length"},
      {"signature with R not strict", two, zero_signature, "strict signature encoding"},
      {"administrator leaves", two, leave(two, admin), ADMIN},
      {"administrator removed", two, remove(two, admin.public_key), ADMIN},
      {"remove with consent", two, remove_with_consent, ADMIN},
      {"leave with consent", two, leave_with_consent, ADMIN},
      {"remove of a non-member", two, remove(two, carol.public_key), "unknown member"},
      {"leave of a non-member", two, leave(two, carol), "unknown member"},
      {"remove of a non-member, bad signature", two, unknown_bad_signature, "signature"},
      {"add of a member", two, add(two, bob), "existing member or full group"},
      {"add with empty consent", two, empty_consent, "signature length"},
      {"consent over another revision", two, consent_other_revision, "signature"},
      {"consent by the administrator", two, consent_by_admin, "signature"},
      {"consent over the change bytes", two, consent_over_change_bytes, "signature"},
      {"binding before member key", two, other_thread_zero_member, STALE},
      {"consent rule before unknown member", two, remove_non_member_with_consent, ADMIN},
      {"existing member before consent", two, add_member_empty_consent,
       "existing member or full group"},
  };
  for (const auto& c : cases) {
    // The state is copied first, to show that a refusal leaves it untouched.
    const Membership before = c.state;
    auto next = apply_change(c.state, c.change);
    if (next.ok()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_EQ(next.error().kind(), ErrorKind::Other) << c.name;
    EXPECT_EQ(next.error().text(), c.text) << c.name;
    EXPECT_EQ(c.state, before) << c.name;

    // The same refusal when the signatures' verdicts were found beforehand.
    StrictKeys known;
    // change_verdicts works out the signature verdicts for a span of changes ahead of time.
    // Applying with them must give the same refusal as applying without them.
    const std::vector<ChangeVerdicts> verdicts =
        change_verdicts(c.state.administrator, std::span(&c.change, 1), known);
    ASSERT_EQ(verdicts.size(), 1u) << c.name;
    auto ahead = apply_change(c.state, c.change, known, verdicts[0]);
    ASSERT_FALSE(ahead.ok()) << c.name << ": accepted with its verdicts";
    EXPECT_EQ(ahead.error().kind(), ErrorKind::Other) << c.name;
    EXPECT_EQ(ahead.error().text(), c.text) << c.name;
  }
}

TEST_F(MembershipLog, LeaveAndRemoveRestoreTheList) {
  // A key below every present one lands first, and removing it gives back the
  // earlier list exactly.
  TestKey low = test_key(100);
  // Searching upward from key 100 for a public key whose first byte is below 0x10 gives a key
  // that, as asserted next, sorts before both members.
  for (std::uint32_t n = 101; low.public_key[0] >= 0x10; ++n) low = test_key(n);
  ASSERT_LT(low.public_key, *std::min_element(two.members.begin(), two.members.end()));

  Membership three = applied(two, add(two, low));
  ASSERT_EQ(three.members.size(), 3u);
  EXPECT_EQ(three.members.front(), low.public_key);
  EXPECT_TRUE(std::is_sorted(three.members.begin(), three.members.end()));

  Membership removed = applied(three, remove(three, low.public_key));
  EXPECT_EQ(removed.members, two.members);
  // The revision counts each applied change: 1 after the first add, 2 after adding low, 3 after
  // its removal and 4 after bob leaves.
  EXPECT_EQ(removed.revision, 3u);
  // The rebuilt remove has the same signing bytes as the one applied, because next_change derives
  // them from the same state and key and the signature is not covered. So its hash is the head.
  EXPECT_EQ(removed.head, sha256(change_signing_bytes(remove(three, low.public_key))));

  Change bye = leave(removed, bob);
  Membership left = applied(removed, bye);
  EXPECT_EQ(left.members, std::vector<Bytes32>{admin.public_key});
  EXPECT_EQ(left.revision, 4u);
  EXPECT_EQ(left.head, sha256(change_signing_bytes(bye)));
}

TEST_F(MembershipLog, AtMostOneHundredTwentyEightMembers) {
  Membership s = start;
  // Adds keys from 1000 upward until one place is left, at 127 members.
  for (std::uint32_t n = 0; s.members.size() < MAX_MEMBERS - 1; ++n) {
    s = applied(s, add(s, test_key(1000 + n)));
    // A refused add returns the state unchanged, so without this stop the count would never grow
    // and the loop would not end.
    ASSERT_TRUE(!::testing::Test::HasFailure());
  }
  ASSERT_EQ(s.members.size(), 127u);
  Membership full = applied(s, add(s, test_key(5000)));
  EXPECT_EQ(full.members.size(), 128u);
  // 126 adds after genesis plus this one give revision 127 for 128 members.
  EXPECT_EQ(full.revision, 127u);
  EXPECT_TRUE(std::is_sorted(full.members.begin(), full.members.end()));
  EXPECT_TRUE(std::adjacent_find(full.members.begin(), full.members.end()) == full.members.end());

  // A 129th member is refused with the same text as adding an existing member.
  auto refused = apply_change(full, add(full, test_key(5001)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::other("existing member or full group"));
  // A place frees up after a removal.
  Membership freed = applied(full, remove(full, test_key(5000).public_key));
  EXPECT_EQ(applied(freed, add(freed, test_key(5001))).members.size(), 128u);
}

// find_member returns whether the key is present and, if not, the index where inserting it keeps
// the list sorted. b_low falls between a and b at 1, and the zero key at 0. high, with first byte
// 0xff, lands after all three at 3.
TEST(MemberList, FindInsertRemove) {
  const Bytes32 a = filled(0x10), b = filled(0x20), c = filled(0x30);
  Bytes32 b_low = b;
  b_low[31] = 0x1f;  // just below b: the last byte decides
  Bytes32 high{};
  high[0] = 0xff;  // compared as unsigned
  struct Case {
    std::vector<Bytes32> list;
    Bytes32 key;
    bool found;
    std::size_t index;
  };
  const Case cases[] = {
      {{}, a, false, 0},         {{a, b, c}, a, true, 0},  {{a, b, c}, c, true, 2},
      {{a, b, c}, b_low, false, 1}, {{a, c}, b, false, 1}, {{a, b, c}, Bytes32{}, false, 0},
      {{a, b, c}, high, false, 3},
  };
  for (const auto& k : cases) {
    MemberLookup got = find_member(k.list, k.key);
    EXPECT_EQ(got.found, k.found) << hex32(k.key);
    EXPECT_EQ(got.index, k.index) << hex32(k.key);
  }

  // clone_members gives an independent copy. insert_member and remove_member return false for an
  // index past the end, as with 4 on three keys, 2 on two, or 0 on an empty list for a remove.
  std::vector<Bytes32> list = {a, c};
  std::vector<Bytes32> copy = clone_members(list);
  EXPECT_TRUE(insert_member(copy, 1, b));
  EXPECT_EQ(copy, (std::vector<Bytes32>{a, b, c}));
  EXPECT_EQ(list, (std::vector<Bytes32>{a, c}));
  EXPECT_FALSE(insert_member(copy, 4, b));
  EXPECT_TRUE(remove_member(copy, 0));
  EXPECT_EQ(copy, (std::vector<Bytes32>{b, c}));
  EXPECT_FALSE(remove_member(copy, 2));
  std::vector<Bytes32> empty;
  EXPECT_FALSE(remove_member(empty, 0));
  EXPECT_TRUE(insert_member(empty, 0, a));
  EXPECT_EQ(empty, std::vector<Bytes32>{a});
}

// debug_text writes each key as 64 lowercase hex digits, with the fields in declaration order, and
// gtest's printer uses the same text.
TEST(MembershipText, FieldsInOrder) {
  Membership s;
  s.thread = filled(0x01);
  s.administrator = filled(0xab);
  s.members = {filled(0x02), filled(0xab)};
  s.revision = 42;
  s.head = filled(0xff);
  auto rep = [](const char* two) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += two;
    return out;
  };
  const std::string expected = "Membership { thread: " + rep("01") + ", administrator: " + rep("ab") +
                               ", members: [" + rep("02") + ", " + rep("ab") +
                               "], revision: 42, head: " + rep("ff") + " }";
  EXPECT_EQ(debug_text(s), expected);
  EXPECT_EQ(::testing::PrintToString(s), expected);
  s.members.clear();
  EXPECT_NE(debug_text(s).find("members: [], revision: 42"), std::string::npos);
}

// Known answer for the SHA-256 of no input.
TEST(Sha256, KnownAnswer) {
  EXPECT_EQ(hex32(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pt
