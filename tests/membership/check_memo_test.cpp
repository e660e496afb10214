/*
 * Tests LogMemo and EventMemo, which remember membership logs and Events already checked, against
 * plain references that check everything afresh. For logs the reference is genesis followed by
 * apply_change for each Change; for Events it is verify_event_strict. Each memo answer must equal
 * the reference text exactly, whether accepted or refused. The tests grow logs one Change at a
 * time, flip single bytes, build logs long enough for checks to run ahead, shrink capacities to
 * force eviction, and call both memos from several threads. Only accepted prefixes or Events may
 * be remembered, and a refusal must be the one the sequential walk reaches first.
 */
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/parallel.h"
#include "membership/check_memo.h"
#include "membership/log_builders.h"

namespace pt {
namespace {

using testing::filled;
using testing::signed_by;
using testing::with_consent;
using testing::test_key;
using testing::TestKey;
using testing::THREAD;
const Bytes32 OTHER_THREAD = filled(0x12);

// What a replay gives, as one comparable text.
std::string outcome(const Result<Membership>& replayed) {
  // Folds success, with the membership's debug form, and failure into one text, so memo and plain
  // results compare with a single equality.
  return replayed ? "ok " + debug_text(*replayed) : "refused: " + replayed.error().text();
}

// The replay by genesis and apply_change alone, nothing remembered.
std::string plain_replay(const Bytes32& thread, const Bytes32& administrator,
                         const std::vector<Change>& changes) {
  // The reference stops at the first refused Change and reports that refusal.
  auto state = genesis(thread, administrator);
  if (!state) return outcome(state);
  for (const Change& change : changes) {
    state = apply_change(*state, change);
    if (!state) break;
  }
  return outcome(state);
}

std::string memo_replay(LogMemo& memo, const Bytes32& thread, const Bytes32& administrator,
                        const std::vector<Change>& changes) {
  // Each replay starts from an empty StrictKeys.
  StrictKeys known;
  return outcome(memo.replay(thread, administrator, changes, known));
}

std::vector<Change> prefix(const std::vector<Change>& log, std::size_t n) {
  return {log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Adds with consent, a removal and a departure, each signed as it must be.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log has six Changes: bob, carol and dave added, carol removed by the administrator, bob
    // leaving under his own signature, and erin added.
    state = *genesis(THREAD, admin.public_key);
    push(add(state, bob));
    push(add(state, carol));
    push(add(state, dave));
    push(signed_by(next_change(state, ChangeAction::remove, carol.public_key), admin));
    push(signed_by(next_change(state, ChangeAction::leave, bob.public_key), bob));
    push(add(state, erin));
    full = plain_replay(THREAD, admin.public_key, log);
    ASSERT_TRUE(full.starts_with("ok ")) << full;
  }

  Change add(const Membership& s, const TestKey& joiner) const {
    // An add carries the administrator's signature plus the joiner's consent.
    return with_consent(signed_by(next_change(s, ChangeAction::add, joiner.public_key), admin), joiner);
  }
  // `change` applied to the state and put at the end of the log.
  void push(Change change) {
    // Each Change is applied before it is logged, so the fixture fails if any step of the valid
    // log is refused, and state always matches the end of the log.
    auto next = apply_change(state, change);
    ASSERT_TRUE(next.ok()) << next.error().text();
    state = *next;
    log.push_back(std::move(change));
  }

  Membership state;  // after the last Change of the log

  TestKey admin = test_key(1);
  TestKey bob = test_key(2);
  TestKey carol = test_key(3);
  TestKey dave = test_key(4);
  TestKey erin = test_key(5);
  std::vector<Change> log;
  std::string full;  // the plain replay of the whole log
};

TEST_F(LogFixture, ReplayResumesAfterTheLongestRememberedPrefix) {
  LogMemo memo;
  // A new memo answers nullopt, which is distinct from 0, a remembered genesis with no Changes.
  EXPECT_FALSE(memo.remembered(THREAD, admin.public_key, log).has_value());
  // The log growing by one Change at a time, as a service sees it.
  for (std::size_t n = 0; n <= log.size(); ++n) {
    const std::vector<Change> changes = prefix(log, n);
    if (n > 0) {
      // Before prefix n is replayed, the longest remembered prefix is the n − 1 stored in the
      // previous round.
      EXPECT_EQ(memo.remembered(THREAD, admin.public_key, changes), n - 1);
    }
    EXPECT_EQ(memo_replay(memo, THREAD, admin.public_key, changes),
              plain_replay(THREAD, admin.public_key, changes))
        << n;
    EXPECT_EQ(memo.remembered(THREAD, admin.public_key, changes), n);
  }
  // One entry per replayed prefix, from 0 to 6 Changes, gives log.size() + 1; replaying the whole
  // log again adds none.
  EXPECT_EQ(memo.size(), log.size() + 1);
  // The same log again, and a shorter one than any remembered.
  EXPECT_EQ(memo_replay(memo, THREAD, admin.public_key, log), full);
  EXPECT_EQ(memo.size(), log.size() + 1);

  LogMemo whole;
  EXPECT_EQ(memo_replay(whole, THREAD, admin.public_key, log), full);
  const std::vector<Change> shorter = prefix(log, 3);
  // A memo that replayed only the whole log knows nothing for a shorter log, so an entry answers
  // only logs that extend it.
  EXPECT_FALSE(whole.remembered(THREAD, admin.public_key, shorter).has_value());
  EXPECT_EQ(memo_replay(whole, THREAD, admin.public_key, shorter),
            plain_replay(THREAD, admin.public_key, shorter));
}

TEST_F(LogFixture, OneChangedByteIsCheckedAgainAndRefusedAsBefore) {
  LogMemo memo;
  for (std::size_t n = 0; n <= log.size(); ++n) {
    memo_replay(memo, THREAD, admin.public_key, prefix(log, n));
  }
  // Taken once every valid prefix is stored; the refusals below must not add to it.
  const std::size_t remembered = memo.size();

  struct Field {
    const char* name;
    std::function<void(Change&)> change_byte;
  };
  // Signatures are 64 bytes, with R in the first half and S in the second; XOR with 0x80 on byte
  // 63 flips the top bit of S.
  const Field fields[] = {
      {"thread", [](Change& c) { c.thread[5] ^= 1; }},
      {"previous", [](Change& c) { c.previous[31] ^= 0x80; }},
      {"revision", [](Change& c) { c.revision ^= 1; }},
      {"revision high byte", [](Change& c) { c.revision ^= std::uint64_t{1} << 56; }},
      {"action",
       [](Change& c) {
         c.action = c.action == ChangeAction::add ? ChangeAction::remove : ChangeAction::add;
       }},
      {"member", [](Change& c) { c.member[0] ^= 1; }},
      {"signature R", [](Change& c) { c.signature[0] ^= 1; }},
      {"signature S", [](Change& c) { c.signature[40] ^= 1; }},
      {"signature top", [](Change& c) { c.signature[63] ^= 0x80; }},
      {"signature length", [](Change& c) { c.signature.pop_back(); }},
      {"consent",
       [](Change& c) {
         // Removals and departures carry no consent, so for them a byte is added instead.
         if (c.consent.empty()) {
           c.consent.push_back(0);
         } else {
           c.consent[33] ^= 1;
         }
       }},
      {"consent length", [](Change& c) { c.consent.push_back(0); }},
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    for (const Field& field : fields) {
      std::vector<Change> changed = log;
      field.change_byte(changed[i]);
      // The reference must refuse every altered log, and the memo must give the same refusal.
      const std::string expected = plain_replay(THREAD, admin.public_key, changed);
      EXPECT_TRUE(expected.starts_with("refused: ")) << field.name << " of Change " << i;
      EXPECT_EQ(memo_replay(memo, THREAD, admin.public_key, changed), expected)
          << field.name << " of Change " << i;
      // At most the Changes before the changed one are taken as checked.
      EXPECT_EQ(memo.remembered(THREAD, admin.public_key, changed), i) << field.name;
    }
  }

  // The Thread id and the administrator frame every digest of the chain.
  struct Binding {
    Bytes32 thread;
    Bytes32 administrator;
    const char* refusal;
  };
  // Another thread or administrator is stale from the first Change on; the last case is refused at
  // genesis with its own message.
  const Binding bindings[] = {
      {OTHER_THREAD, admin.public_key, "stale or conflicting membership change"},
      {THREAD, bob.public_key, "stale or conflicting membership change"},
      {THREAD, filled(0), "invalid administrator key"},
  };
  for (const Binding& b : bindings) {
    EXPECT_EQ(plain_replay(b.thread, b.administrator, log), std::string("refused: ") + b.refusal);
    EXPECT_EQ(memo_replay(memo, b.thread, b.administrator, log),
              std::string("refused: ") + b.refusal);
    // None of these logs is remembered, even though the same Changes are stored under the right
    // thread and administrator.
    EXPECT_FALSE(memo.remembered(b.thread, b.administrator, log).has_value());
  }

  // Nothing refused was remembered, and the log itself still replays.
  EXPECT_EQ(memo.size(), remembered);
  EXPECT_EQ(memo_replay(memo, THREAD, admin.public_key, log), full);
}

TEST_F(LogFixture, MemoryIsBoundedAndKeepsTheRecentlyUsed) {
  // With capacity 3, replaying five prefixes keeps only those of 2, 3 and 4 Changes.
  LogMemo memo(3);
  for (std::size_t n = 0; n < 5; ++n) memo_replay(memo, THREAD, admin.public_key, prefix(log, n));
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.remembered(THREAD, admin.public_key, prefix(log, 1)), std::nullopt);
  EXPECT_EQ(memo.remembered(THREAD, admin.public_key, prefix(log, 4)), 4u);

  // Using the two-Change entry keeps it; the three-Change one goes instead.
  memo_replay(memo, THREAD, admin.public_key, prefix(log, 2));
  // Use order is now 3, 4, 2, so this new genesis entry evicts prefix 3, and prefix 3 falls back
  // to the remembered prefix 2.
  memo_replay(memo, OTHER_THREAD, bob.public_key, {});
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.remembered(THREAD, admin.public_key, prefix(log, 3)), 2u);
  EXPECT_EQ(memo.remembered(OTHER_THREAD, bob.public_key, {}), 0u);

  // Capacity 0 still replays correctly but stores nothing.
  LogMemo none(0);
  EXPECT_EQ(memo_replay(none, THREAD, admin.public_key, log), full);
  EXPECT_EQ(none.size(), 0u);

  // The process's memo, past its capacity: one genesis per Thread id.
  for (std::uint8_t t = 0; t < 2 * LogMemo::CAPACITY; ++t) {
    // Each distinct Thread id adds a genesis entry to the process memo, whose size stays at
    // CAPACITY.
    memo_replay(LogMemo::process(), filled(t), admin.public_key, {});
  }
  EXPECT_EQ(LogMemo::process().size(), LogMemo::CAPACITY);
}

// The same log grown long enough that a replay checks its signatures
// ahead, on a few threads: more adds, with a removal and a departure after
// every seventh.
class LongLogFixture : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    if (HasFatalFailure()) return;
    std::vector<TestKey> joined;
    // 28 adds. After each seventh (n = 6, 13, 20, 27), the key added six before is removed and the
    // one added five before leaves, giving 6 + 28 + 8 = 42 Changes.
    for (std::uint32_t n = 0; n < 28; ++n) {
      const TestKey joiner = test_key(100 + n);
      push(add(state, joiner));
      joined.push_back(joiner);
      if (n % 7 == 6) {
        push(signed_by(next_change(state, ChangeAction::remove, joined[n - 6].public_key), admin));
        push(signed_by(next_change(state, ChangeAction::leave, joined[n - 5].public_key),
                       joined[n - 5]));
      }
    }
    // At least four times PARALLEL_MIN_ITEMS Changes, so a replay checks signatures ahead.
    ASSERT_GE(log.size(), 4 * PARALLEL_MIN_ITEMS);
    full = plain_replay(THREAD, admin.public_key, log);
    ASSERT_TRUE(full.starts_with("ok ")) << full;
  }

  // The first, a middle and the last index of the Changes of `action`.
  std::vector<std::size_t> positions(std::optional<ChangeAction> action) const {
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (!action || log[i].action == *action) of.push_back(i);
    }
    // With a single match, all three indices are the same.
    return {of.front(), of[of.size() / 2], of.back()};
  }

};

TEST_F(LongLogFixture, ChecksAheadRefuseAsTheWalkAlone) {
  const char* STALE = "stale or conflicting membership change";
  struct Fault {
    const char* name;
    std::optional<ChangeAction> at;  // the kind of Change faulted, any when empty
    std::function<void(std::vector<Change>&, std::size_t)> make;
    const char* text;  // the refusal
  };
  // Each fault's refusal is the one the sequential walk reaches. The earliest faulted Change
  // decides, and within one Change structure is checked before the member key, the member key
  // before the signature, and the signature before the consent.
  const Fault faults[] = {
      {"signature S", std::nullopt, [](auto& l, std::size_t i) { l[i].signature[40] ^= 1; },
       "signature"},
      {"signature S not canonical", std::nullopt,
       [](auto& l, std::size_t i) { l[i].signature[63] |= 0x80; }, "strict signature encoding"},
      {"signature length", std::nullopt, [](auto& l, std::size_t i) { l[i].signature.pop_back(); },
       "signature length"},
      {"member key of small order", std::nullopt,
       [](auto& l, std::size_t i) { l[i].member = testing::ed25519::ORDER_EIGHT; },
       "invalid member key"},
      {"member key and signature", std::nullopt,
       [](auto& l, std::size_t i) {
         l[i].member = testing::ed25519::ORDER_EIGHT;
         l[i].signature[40] ^= 1;
       },
       "invalid member key"},
      {"consent", ChangeAction::add, [](auto& l, std::size_t i) { l[i].consent[40] ^= 1; },
       "signature"},
      {"consent empty", ChangeAction::add, [](auto& l, std::size_t i) { l[i].consent.clear(); },
       "signature length"},
      {"signature before consent", ChangeAction::add,
       [](auto& l, std::size_t i) {
         l[i].consent[40] ^= 1;
         l[i].signature.pop_back();
       },
       "signature length"},
      {"leave signed by the administrator", ChangeAction::leave,
       [this](auto& l, std::size_t i) { l[i] = signed_by(l[i], admin); }, "signature"},
      {"consent on a removal", ChangeAction::remove,
       [](auto& l, std::size_t i) { l[i].consent = l[i - 1].signature; },
       "administrator cannot leave or invalid consent"},
      // A structure fault comes first, however bad the signatures behind it.
      {"revision", std::nullopt, [](auto& l, std::size_t i) { l[i].revision += 1; }, STALE},
      {"revision and signature", std::nullopt,
       [](auto& l, std::size_t i) {
         l[i].revision += 1;
         l[i].signature[40] ^= 1;
       },
       STALE},
      {"previous and signature length", std::nullopt,
       [](auto& l, std::size_t i) {
         l[i].previous[0] ^= 1;
         l[i].signature.clear();
       },
       STALE},
      {"revision, and every signature after it", std::nullopt,
       [](auto& l, std::size_t i) {
         l[i].revision += 1;
         for (std::size_t k = i + 1; k < l.size(); ++k) l[k].signature[40] ^= 1;
       },
       STALE},
      {"signature, and the revisions after it", std::nullopt,
       [](auto& l, std::size_t i) {
         l[i].signature[40] ^= 1;
         for (std::size_t k = i + 1; k < l.size(); ++k) l[k].revision += 1;
       },
       "signature"},
      {"signature, and the next member key", std::nullopt,
       [](auto& l, std::size_t i) {
         l[i].signature.pop_back();
         if (i + 1 < l.size()) l[i + 1].member = testing::ed25519::ORDER_EIGHT;
       },
       "signature length"},
  };
  for (const Fault& fault : faults) {
    for (const std::size_t i : positions(fault.at)) {
      std::vector<Change> changed = log;
      fault.make(changed, i);
      const std::string expected = plain_replay(THREAD, admin.public_key, changed);
      // The reference must give exactly the listed refusal, so each fault tests what it names.
      EXPECT_EQ(expected, std::string("refused: ") + fault.text) << fault.name << " at " << i;
      // Nothing remembered: every Change is checked ahead.
      LogMemo fresh;
      EXPECT_EQ(memo_replay(fresh, THREAD, admin.public_key, changed), expected)
          << fault.name << " at " << i;
      // A refused log leaves a fresh memo empty; not even its valid prefix is stored.
      EXPECT_EQ(fresh.size(), 0u) << fault.name << " at " << i;
      // The first Changes remembered, the rest checked ahead when many.
      for (const std::size_t known : {std::size_t{1}, std::size_t{5}, i}) {
        // A remembered prefix longer than i would cover the faulted index, so those cases are
        // skipped.
        if (known > i) continue;
        LogMemo memo;
        ASSERT_EQ(memo_replay(memo, THREAD, admin.public_key, prefix(log, known)),
                  plain_replay(THREAD, admin.public_key, prefix(log, known)));
        EXPECT_EQ(memo_replay(memo, THREAD, admin.public_key, changed), expected)
            << fault.name << " at " << i << " after " << known;
        // Only the known prefix stays remembered; the valid Changes checked in this replay between
        // it and the fault are not added.
        EXPECT_EQ(memo.remembered(THREAD, admin.public_key, changed), known) << fault.name;
      }
    }
  }
}

TEST_F(LongLogFixture, ChecksAheadReachTheWalksMembership) {
  // The remembered prefixes leave all, all but three, exactly PARALLEL_MIN_ITEMS, one fewer, or no
  // Changes to check, so both sides of the threshold are walked.
  for (const std::size_t known : {std::size_t{0}, std::size_t{3}, log.size() - PARALLEL_MIN_ITEMS,
                                  log.size() - PARALLEL_MIN_ITEMS + 1, log.size()}) {
    LogMemo memo;
    memo_replay(memo, THREAD, admin.public_key, prefix(log, known));
    EXPECT_EQ(memo_replay(memo, THREAD, admin.public_key, log), full) << known;
    // Whatever was known beforehand, the whole log ends up remembered.
    EXPECT_EQ(memo.remembered(THREAD, admin.public_key, log), log.size()) << known;
  }
}

using testing::signed_event;

// verify answers with an error, a refusal text, or null for acceptance, and all three fold into
// one string.
std::string outcome(const Result<const char*>& checked) {
  if (!checked) return "error: " + checked.error().text();
  return *checked ? std::string("refused: ") + *checked : "accepted";
}

std::string plain_check(const Event& event, const Bytes32& thread) {
  StrictKeys known;
  return outcome(verify_event_strict(event, thread, known));
}

std::string memo_check(EventMemo& memo, const Event& event, const Bytes32& thread) {
  StrictKeys known;
  return outcome(memo.verify(event, thread, known));
}

TEST(EventMemo, OneChangedByteIsCheckedAgainAndRefusedAsBefore) {
  const TestKey author = test_key(7);
  const Event good = signed_event(author, {filled(1), filled(2)}, to_bytes("hello"));
  EventMemo memo;
  // Only an accepted Event is remembered, and checking it again adds no second entry.
  EXPECT_FALSE(memo.remembers(good, THREAD));
  EXPECT_EQ(memo_check(memo, good, THREAD), "accepted");
  EXPECT_TRUE(memo.remembers(good, THREAD));
  EXPECT_EQ(memo_check(memo, good, THREAD), "accepted");
  EXPECT_EQ(memo.size(), 1u);

  struct Field {
    const char* name;
    std::function<void(Event&)> change_byte;
  };
  // Each alteration, including a repeated or a dropped parent, must be refused by the reference.
  const Field fields[] = {
      {"id", [](Event& e) { e.id[9] ^= 1; }},
      {"thread", [](Event& e) { e.thread[0] ^= 1; }},
      {"author", [](Event& e) { e.author[3] ^= 1; }},
      {"first parent", [](Event& e) { e.parents[0][31] ^= 1; }},
      {"parent repeated", [](Event& e) { e.parents[1] = e.parents[0]; }},
      {"parent count", [](Event& e) { e.parents.pop_back(); }},
      {"payload", [](Event& e) { e.payload[0] ^= 1; }},
      {"payload length", [](Event& e) { e.payload.push_back('!'); }},
      {"signature R", [](Event& e) { e.signature[0] ^= 1; }},
      {"signature S", [](Event& e) { e.signature[40] ^= 1; }},
      {"signature top", [](Event& e) { e.signature[63] ^= 0x80; }},
      {"signature length", [](Event& e) { e.signature.push_back(0); }},
  };
  for (const Field& field : fields) {
    Event changed = good;
    field.change_byte(changed);
    const std::string expected = plain_check(changed, THREAD);
    EXPECT_NE(expected, "accepted") << field.name;
    EXPECT_EQ(memo_check(memo, changed, THREAD), expected) << field.name;
    // A refused Event is never remembered.
    EXPECT_FALSE(memo.remembers(changed, THREAD)) << field.name;
  }
  // The same bytes bound to another Thread.
  EXPECT_EQ(memo_check(memo, good, OTHER_THREAD), "error: event binding");
  EXPECT_FALSE(memo.remembers(good, OTHER_THREAD));
  EXPECT_EQ(memo.size(), 1u);
}

TEST(EventMemo, MemoryIsBoundedAndTheOldestGoesFirst) {
  const TestKey author = test_key(7);
  std::vector<Event> events;
  for (int i = 0; i < 6; ++i) events.push_back(signed_event(author, {}, Bytes(1, i)));
  // Capacity 4 with six Events keeps the last four, events 2 to 5.
  EventMemo memo(4);
  for (const Event& e : events) EXPECT_EQ(memo_check(memo, e, THREAD), "accepted");
  EXPECT_EQ(memo.size(), 4u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(memo.remembers(events[i], THREAD), i >= 2) << i;
  // Checked again, the first goes in the place of the oldest (the third).
  EXPECT_EQ(memo_check(memo, events[0], THREAD), "accepted");
  EXPECT_EQ(memo.size(), 4u);
  EXPECT_TRUE(memo.remembers(events[0], THREAD));
  EXPECT_FALSE(memo.remembers(events[2], THREAD));

  EventMemo none(0);
  // Capacity 0 still answers but stores nothing.
  EXPECT_EQ(memo_check(none, events[0], THREAD), "accepted");
  EXPECT_EQ(none.size(), 0u);
}

// Events by three authors, enough to be checked ahead.
std::vector<Event> long_history() {
  const TestKey authors[] = {test_key(7), test_key(8), test_key(9)};
  std::vector<Event> events;
  // Authors rotate over three keys and each payload starts with the index, so every Event differs.
  for (std::uint8_t i = 0; i < 5 * PARALLEL_MIN_ITEMS; ++i) {
    events.push_back(signed_event(authors[i % 3], {}, Bytes{i, 0x2a}));
  }
  return events;
}

// The answers of verify one Event after another, up to the first that is no
// acceptance, as the restore's walk read them before any check ahead.
std::vector<std::string> one_by_one(EventMemo& memo, const std::vector<Event>& events) {
  std::vector<std::string> answers;
  for (const Event& e : events) {
    answers.push_back(memo_check(memo, e, THREAD));
    if (answers.back() != "accepted") break;
  }
  return answers;
}

// The answers of verify_all as far as the same point.
std::vector<std::string> all_at_once(EventMemo& memo, const std::vector<Event>& events) {
  StrictKeys known;
  const std::vector<Result<const char*>> found = memo.verify_all(events, THREAD, known);
  std::vector<std::string> answers;
  for (const Result<const char*>& answer : found) {
    answers.push_back(outcome(answer));
    // verify_all answers for every Event; only the answers up to the first non-acceptance are
    // compared.
    if (answers.back() != "accepted") break;
  }
  return answers;
}

TEST(EventMemo, ChecksAheadAnswerAsOneByOne) {
  const std::vector<Event> history = long_history();
  struct Fault {
    const char* name;
    std::function<void(std::vector<Event>&, std::size_t)> make;
    const char* answer;  // the first that is no acceptance
  };
  // A null answer means every Event must be accepted, including an Event repeated from earlier in
  // the list.
  const Fault faults[] = {
      {"none", [](auto&, std::size_t) {}, nullptr},
      {"signature S", [](auto& h, std::size_t i) { h[i].signature[40] ^= 1; },
       "error: invalid signature"},
      {"signature top", [](auto& h, std::size_t i) { h[i].signature[63] ^= 0x80; },
       "error: invalid signature"},
      {"neutral R", [](auto& h, std::size_t i) {
         // Re-signs with the author the rotation gave index i, so only the encoding is at fault.
         h[i].signature = testing::neutral_r_signature(
             test_key(7 + i % 3), *event_signing_bytes(h[i]));
       },
       "refused: strict signature encoding"},
      {"thread", [](auto& h, std::size_t i) { h[i].thread[0] ^= 1; }, "error: event binding"},
      {"payload", [](auto& h, std::size_t i) { h[i].payload[0] ^= 1; },
       "error: content hash mismatch"},
      {"author of small order",
       [](auto& h, std::size_t i) {
         h[i].author = testing::ed25519::ORDER_EIGHT;
         // The id is recomputed over the new bytes so the content hash matches, leaving the
         // signature check to refuse.
         h[i].id = crypto::sha256(*event_signing_bytes(h[i]));
       },
       "error: invalid signature"},
      {"bad signature, then a bad thread", [](auto& h, std::size_t i) {
         h[i].signature[40] ^= 1;
         if (i + 1 < h.size()) h[i + 1].thread[0] ^= 1;
       },
       "error: invalid signature"},
      {"an earlier Event again", [](auto& h, std::size_t i) { h[i] = h[i / 2]; }, nullptr},
  };
  const std::size_t last = history.size() - 1;
  for (const Fault& fault : faults) {
    for (const std::size_t i : {std::size_t{0}, last / 2, last}) {
      std::vector<Event> changed = history;
      fault.make(changed, i);
      // Nothing remembered, the first half, all but a few: checked ahead
      // twice, then one by one.
      for (const std::size_t remembered : {std::size_t{0}, i / 2, last - 2}) {
        EventMemo walk;
        EventMemo ahead;
        // Both memos learn the same unaltered Events, never reaching the faulted index.
        for (std::size_t k = 0; k < remembered && k < i; ++k) {
          ASSERT_EQ(memo_check(walk, history[k], THREAD), "accepted");
          ASSERT_EQ(memo_check(ahead, history[k], THREAD), "accepted");
        }
        const std::vector<std::string> expected = one_by_one(walk, changed);
        if (fault.answer == nullptr) {
          EXPECT_EQ(expected, std::vector<std::string>(changed.size(), "accepted")) << fault.name;
        } else {
          // The walk must stop exactly at the faulted Event.
          ASSERT_EQ(expected.size(), i + 1) << fault.name << " at " << i;
          EXPECT_EQ(expected.back(), fault.answer) << fault.name << " at " << i;
        }
        EXPECT_EQ(all_at_once(ahead, changed), expected)
            << fault.name << " at " << i << ", " << remembered << " remembered";
        // What the walk accepted is remembered either way; a refused Event never.
        for (std::size_t k = 0; k < expected.size(); ++k) {
          EXPECT_EQ(ahead.remembers(changed[k], THREAD), expected[k] == "accepted")
              << fault.name << " at " << i << ": Event " << k;
        }
      }
    }
  }
}

// Checks from several threads at once through memos small enough to evict
// all the time: every answer is the plain one.
TEST_F(LogFixture, ConcurrentChecksGiveThePlainAnswers) {
  struct LogCase {
    std::vector<Change> changes;
    std::string expected;
  };
  std::vector<LogCase> logs;
  // Every prefix of the valid log, plus one log for each position with that Change's signature
  // spoiled.
  for (std::size_t n = 0; n <= log.size(); ++n) logs.push_back({prefix(log, n), ""});
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::vector<Change> changed = log;
    changed[i].signature[40] ^= 1;
    logs.push_back({changed, ""});
  }
  // References are computed before any thread starts.
  for (LogCase& c : logs) c.expected = plain_replay(THREAD, admin.public_key, c.changes);

  struct EventCase {
    Event event;
    std::string expected;
  };
  std::vector<EventCase> events;
  for (int i = 0; i < 8; ++i) {
    Event e = signed_event(dave, {}, Bytes(2, i));
    // Every third Event, starting at index 2, has its payload altered after signing, so refusals
    // are mixed in.
    if (i % 3 == 2) e.payload[0] ^= 1;
    events.push_back({e, plain_check(e, THREAD)});
  }

  // Capacity 3 against many distinct inputs keeps evicting entries while other threads read.
  LogMemo log_memo(3);
  EventMemo event_memo(3);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        // Offsets by worker number make the threads hit different cases at the same time.
        const LogCase& l = logs[(w * 5 + i) % logs.size()];
        if (memo_replay(log_memo, THREAD, admin.public_key, l.changes) != l.expected) ++wrong;
        const EventCase& e = events[(w * 3 + i) % events.size()];
        if (memo_check(event_memo, e.event, THREAD) != e.expected) ++wrong;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Mismatches are counted in an atomic and checked only after every worker has joined.
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(log_memo.size(), 3u);
  EXPECT_LE(event_memo.size(), 3u);
}

}  // namespace
}  // namespace pt
