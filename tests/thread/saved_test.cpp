/*
 * Tests Saved, the exported state of an Agent: its Event history, group id, signer public key and
 * storage key-value pairs. serialize and Saved::deserialize give a JSON round trip that accepts
 * the object or the array form. export_saved copies an Agent without changing it. restore_saved
 * rebuilds an Agent only after checking size limits, each Event in order, the history's byte
 * total, duplicate storage keys, and the presence of the signer and group. SavedFixture takes the
 * Saved form of a member that has received two messages, and tests alter copies of it; helpers
 * build signed Events of an exact JSON size to reach the history byte limit.
 */
#include "thread/saved.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "thread/agent_fixture.h"

namespace pt {
namespace {

using testing::filled;
using testing::GROUP_ID;
using testing::make_group;
using testing::signed_event;

// Group id as a byte vector, to compare with Saved::group.
const Bytes GROUP_BYTES(GROUP_ID.begin(), GROUP_ID.end());
const Bytes32 AUTHOR_SEED = filled(0x42);

// parse_all reads one value and refuses anything after it, which the trailing-characters cases
// depend on.
Result<Saved> parse_saved(std::string_view text) {
  return json::parse_all(text, [](json::Reader& r) { return Saved::deserialize(r); });
}

std::string to_json(const Saved& saved) {
  std::string out;
  saved.serialize(out);
  return out;
}

// Expects restore_saved to fail and returns its error text; on a wrong success it returns empty
// text, the failed EXPECT having been recorded already.
std::string restore_error(Saved saved) {
  auto restored = restore_saved(std::move(saved));
  EXPECT_FALSE(restored.ok());
  return restored.ok() ? std::string() : restored.error().text();
}

// Length of the payload as written in JSON, so its share of an Event's size can be subtracted.
std::size_t payload_json_size(const Bytes& payload) {
  std::string text;
  json::write_bytes(text, payload);
  return text.size();
}

// A signed Event of the test group whose compact JSON is exactly `size`
// bytes, by the author with seed filled(`author`). The id and signature
// digits vary with the content, so the payload is adjusted until it fits.
Event signed_event_of_json_size(std::size_t size, std::uint8_t author) {
  Event e = signed_event(filled(author), {});
  // Each pass measures the Event, then rebuilds it with a payload sized to reach `size`; the new
  // payload changes the id and signature, whose digits can change length, so the loop repeats
  // until the size is exact.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::size_t current = e.to_compact().size();
    if (current == size) return e;
    // Everything in the Event's JSON except the payload array.
    const std::size_t others = current - payload_json_size(e.payload);
    // Sizes that leave no room for a payload of at least one byte end the search.
    if (size <= others + 2) break;
    const std::size_t extra = size - others - 2;  // over "[]"
    // For extra = 9, n = 5 zeros write [0,0,0,0,0], 11 characters or 9 over []; for extra = 10 the
    // same n is used and a first byte of 10 adds the one missing digit.
    const std::size_t n = (extra + 1) / 2;         // n zeros add 2n - 1
    // At least five bytes, so the four attempt digits at the end never overwrite the first byte.
    if (n < 5 || n > MAX_EVENT_PAYLOAD) break;
    Bytes payload(n, 0);
    if (extra % 2 == 0) payload[0] = 10;
    // The attempt's decimal digits as one-digit bytes: another digest each
    // time, whatever the estimate.
    for (int i = 0, rest = attempt; i < 4; ++i, rest /= 10) {
      payload[n - 1 - i] = static_cast<std::uint8_t>(rest % 10);
    }
    e = signed_event(filled(author), std::move(payload));
  }
  ADD_FAILURE() << "no Event of JSON size " << size;
  return e;
}

// Signed Events whose compact JSON adds up to exactly `total` bytes.
std::vector<Event> events_of_total_json_size(std::size_t total) {
  std::vector<Event> events;
  std::uint8_t author = 1;
  // Events of 30,000 bytes are taken while more than 45,000 remain, so the two halves at the end
  // stay well inside one Event's reach.
  while (total > 45'000) {
    // A new author for each Event keeps them all distinct, so none is refused as a duplicate.
    events.push_back(signed_event_of_json_size(30'000, author++));
    total -= 30'000;
  }
  events.push_back(signed_event_of_json_size(total / 2, author++));
  events.push_back(signed_event_of_json_size(total - total / 2, author++));
  return events;
}

// A member with some history and the Saved form of its state.
struct SavedFixture : ::testing::Test {
  // Member 0 sends two messages and member 1 receives both, so member 1's export has two history
  // Events.
  void SetUp() override {
    agents = make_group(2);
    for (std::string_view text : {"one", "two"}) {
      auto message = agents[0].send(as_bytes(text));
      ASSERT_TRUE(message.ok()) << message.error().text();
      auto received = agents[1].receive(*message);
      ASSERT_TRUE(received.ok()) << received.error().text();
    }
    saved = export_saved(agents[1]).take();
  }

  // The storage key of the member's signature key pair.
  Bytes signer_key() const {
    mls::Storage storage;
    agents[1].signer.store(storage);
    return storage.pairs().at(0).first;
  }

  std::vector<Agent> agents;
  Saved saved;
};

TEST(SavedJson, WriterIsCompactInFieldOrder) {
  // The writer emits members in name order with no spaces, bytes as integer arrays, and values as
  // a list of [key, value] pairs.
  EXPECT_EQ(to_json(Saved{}), R"({"events":[],"group":[],"signer":[],"values":[]})");
  const Event event = signed_event(AUTHOR_SEED, to_bytes("p"));
  Saved saved{{event, event}, {1, 2}, {3}, {{{4}, {5, 255}}, {{}, {6}}}};
  const std::string e = event.to_compact();
  EXPECT_EQ(to_json(saved), R"({"events":[)" + e + "," + e +
                                R"(],"group":[1,2],"signer":[3],)"
                                R"("values":[[[4],[5,255]],[[],[6]]]})");
  std::string field;
  // serialize_values_field writes only the values member, with its leading comma.
  serialize_values_field(field, saved.values);
  EXPECT_EQ(field, R"(,"values":[[[4],[5,255]],[[],[6]]])");
}

TEST(SavedJson, ReaderAcceptsBothFormsAndAnyMemberOrder) {
  const Event event = signed_event(AUTHOR_SEED, to_bytes("p"));
  const Saved expected{{event}, {1, 2}, {3}, {{{4}, {5}}, {{}, {6}}}};
  const std::string e = event.to_compact();
  // The same record in written order, in reversed member order, spaced out with a trailing
  // newline, and as a four-element array in field order.
  for (const std::string& text : {
           to_json(expected),
           R"({"values":[[[4],[5]],[[],[6]]],"signer":[3],"group":[1,2],"events":[)" + e + "]}",
           R"( { "group" : [ 1 , 2 ] , "events" : [ )" + e +
               R"( ] , "values" : [ [ [4] , [5] ] , [ [] , [6] ] ] , "signer" : [3] } )" + "\n",
           "[[" + e + R"(],[1,2],[3],[[[4],[5]],[[],[6]]]])",
       }) {
    auto saved = parse_saved(text);
    ASSERT_TRUE(saved.ok()) << text << ": " << saved.error().text();
    EXPECT_EQ(saved->events, expected.events);
    EXPECT_EQ(saved->group, expected.group);
    EXPECT_EQ(saved->signer, expected.signer);
    EXPECT_EQ(saved->values, expected.values);
  }
}

// Every refusal is a Json error with a line number. A byte field given as a string is refused, and
// a values entry must be exactly two byte arrays; a third array counts as trailing characters.
TEST(SavedJson, ReaderRefuses) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"events":[],"group":[],"signer":[],"values":[],"extra":[]})",
       "unknown field `extra`, expected one of `events`, `group`, `signer`, `values`"},
      {R"({"events":[],"events":[],"group":[],"signer":[],"values":[]})",
       "duplicate field `events`"},
      {R"({"values":[],"signer":[],"group":[]})", "missing field `events`"},
      {R"({"events":[],"values":[]})", "missing field `group`"},
      {R"([[],[],[]])", "invalid length 3, expected struct Saved with 4 elements"},
      {R"([[],[],[],[],[]])", "trailing characters"},
      {R"("saved")", R"(invalid type: string "saved", expected struct Saved)"},
      {R"(7)", "invalid type: integer `7`, expected struct Saved"},
      {R"({"events":[],"group":"AQI=","signer":[],"values":[]})",
       R"(invalid type: string "AQI=", expected a byte array)"},
      {R"({"events":[],"group":[256],"signer":[],"values":[]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"events":[],"group":[],"signer":[],"values":[[[1]]]})",
       "invalid length 1, expected a pair of byte arrays"},
      {R"({"events":[],"group":[],"signer":[],"values":[[[1],[2],[3]]]})",
       "trailing characters"},
      {R"({"events":[{}],"group":[],"signer":[],"values":[]})", "missing field `id`"},
      {R"({"events":[],"group":[],"signer":[],"values":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto saved = parse_saved(c.text);
    ASSERT_FALSE(saved.ok()) << c.text;
    EXPECT_EQ(saved.error().kind(), ErrorKind::Json) << c.text;
    EXPECT_EQ(saved.error().message(), c.message) << c.text;
    EXPECT_GT(saved.error().line(), 0u) << c.text;
  }
}

TEST_F(SavedFixture, ExportCopiesTheAgentAndLeavesItUnchanged) {
  // Storage before the second export; comparing it afterwards shows that exporting changed
  // nothing.
  const mls::Storage::Map storage = agents[1].storage().copy();
  const Saved again = export_saved(agents[1]).take();
  EXPECT_EQ(saved.events, agents[1].history);
  EXPECT_EQ(saved.events.size(), 2u);
  EXPECT_EQ(saved.group, GROUP_BYTES);
  EXPECT_EQ(saved.signer, agents[1].signer.public_key);
  EXPECT_EQ(mls::Storage::Map(saved.values.begin(), saved.values.end()), storage);
  // Equal sizes show that values holds each storage pair once.
  EXPECT_EQ(saved.values.size(), storage.size());
  EXPECT_EQ(again.values, saved.values);
  EXPECT_EQ(agents[1].storage().copy(), storage);
}

TEST_F(SavedFixture, RoundTripContinuesWhereTheAgentStood) {
  // Member 1 receives one more message before export, so the restored agent starts from that
  // point.
  const Bytes replay = *agents[0].send(as_bytes("seen before export"));
  ASSERT_TRUE(agents[1].receive(replay).ok());
  auto parsed = parse_saved(to_json(export_saved(agents[1]).take()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  auto restored = restore_saved(std::move(parsed).take());
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  Agent agent = std::move(restored).take();

  EXPECT_EQ(agent.history, agents[1].history);
  EXPECT_EQ(agent.signer.public_key, agents[1].signer.public_key);
  EXPECT_EQ(agent.credential.credential, agents[1].credential.credential);
  EXPECT_EQ(agent.credential.signature_key, agents[1].credential.signature_key);
  EXPECT_EQ(agent.group->epoch(), agents[1].group->epoch());
  EXPECT_EQ(agent.storage().copy(), agents[1].storage().copy());

  // The replay was processed before export, so the restored agent refuses it; it can still
  // exchange new messages with member 0 in both directions.
  EXPECT_FALSE(agent.receive(replay).ok());
  auto next = agents[0].send(as_bytes("after restore"));
  ASSERT_TRUE(next.ok());
  auto received = agent.receive(*next);
  ASSERT_TRUE(received.ok()) << received.error().text();
  EXPECT_EQ(as_text(received->value()), "after restore");
  auto reply = agent.send(as_bytes("reply"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  auto answered = agents[0].receive(*reply);
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(as_text(answered->value()), "reply");
}

TEST_F(SavedFixture, PairsInAnyOrderRestoreTheSameAgent) {
  // Reversing the pairs shows that their order in values does not matter to restore.
  std::reverse(saved.values.begin(), saved.values.end());
  auto restored = restore_saved(saved);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(restored->storage().copy(), agents[1].storage().copy());
}

TEST_F(SavedFixture, Limits) {
  using Change = std::function<void(Saved&)>;
  // Each edit moves one field one step past its limit. group and signer lose or gain a byte,
  // events go one over MAX_HISTORY_EVENTS, and values one over MAX_STORAGE_ENTRIES; every case
  // reports the same text.
  const Change changes[] = {
      [](Saved& s) { s.group.pop_back(); },
      [](Saved& s) { s.group.push_back(0); },
      [](Saved& s) { s.signer.pop_back(); },
      [](Saved& s) { s.signer.push_back(0); },
      // Unsigned Events: the count is refused before any Event is checked.
      [](Saved& s) { s.events.assign(MAX_HISTORY_EVENTS + 1, Event{}); },
      [](Saved& s) {
        // Appends entries under new keys until values holds MAX_STORAGE_ENTRIES + 1.
        for (std::size_t i = s.values.size(); i <= MAX_STORAGE_ENTRIES; ++i) {
          s.values.push_back({to_bytes("extra " + std::to_string(i)), {}});
        }
      },
  };
  for (const Change& change : changes) {
    Saved changed = saved;
    change(changed);
    EXPECT_EQ(restore_error(std::move(changed)), "saved state limits");
  }
}

TEST_F(SavedFixture, TheLimitsThemselvesRestore) {
  // Exactly MAX_HISTORY_EVENTS distinct Events and MAX_STORAGE_ENTRIES entries are accepted; the
  // added entries have empty values.
  Saved full = saved;
  full.events.clear();
  for (std::size_t i = 0; i < MAX_HISTORY_EVENTS; ++i) {
    full.events.push_back(signed_event(AUTHOR_SEED, to_bytes("event " + std::to_string(i))));
  }
  for (std::size_t i = full.values.size(); i < MAX_STORAGE_ENTRIES; ++i) {
    full.values.push_back({to_bytes("extra " + std::to_string(i)), {}});
  }
  auto restored = restore_saved(std::move(full));
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(restored->history.size(), MAX_HISTORY_EVENTS);
  EXPECT_EQ(restored->storage().size(), MAX_STORAGE_ENTRIES);
}

TEST_F(SavedFixture, EventChecksInOrder) {
  const Event good = signed_event(AUTHOR_SEED, to_bytes("good"));
  // The same content signed with filled(0x0a) as the extra argument; restore refuses it as an
  // event binding error.
  Event other_thread = signed_event(AUTHOR_SEED, to_bytes("good"), {}, filled(0x0a));
  Event changed_payload = good;
  changed_payload.payload = to_bytes("evil");
  Event bad_signature = good;
  bad_signature.signature[5] ^= 1;
  // Nine parents, more than the shape check accepts.
  std::vector<Bytes32> nine;
  for (std::uint8_t v = 1; v <= 9; ++v) nine.push_back(filled(v));
  Event too_many_parents = good;
  too_many_parents.parents = nine;

  // Each faulty Event fails one check. The first failing Event in list order decides the error, so
  // good, good, other_thread reports the duplicate, not the binding.
  const struct {
    std::vector<Event> events;
    std::string_view error;
  } cases[] = {
      {{good, other_thread}, "event binding"},
      {{good, changed_payload}, "content hash mismatch"},
      {{bad_signature}, "invalid signature"},
      {{too_many_parents}, "invalid event shape"},
      {{good, good}, "duplicate saved Event"},
      // The second copy is verified before it counts as a duplicate.
      {{good, bad_signature}, "invalid signature"},
      {{good, good, other_thread}, "duplicate saved Event"},
  };
  for (const auto& c : cases) {
    Saved changed = saved;
    changed.events = c.events;
    EXPECT_EQ(restore_error(std::move(changed)), c.error);
  }
}

// A history long enough to have its Events checked ahead on a few threads:
// the first refusal is the one the walk alone meets, wherever it is.
TEST_F(SavedFixture, LongHistoryChecksInOrder) {
  // The process remembers the Events it accepted: each history is new.
  std::uint8_t salt = 0;
  // Each call bumps salt so every payload, and so every Event, is new to the process; four authors
  // take turns.
  const auto new_history = [&] {
    ++salt;
    std::vector<Event> history;
    for (std::uint8_t i = 0; i < 48; ++i) {
      history.push_back(
          signed_event(filled(static_cast<std::uint8_t>(0x40 + i % 4)), Bytes{i, salt}));
    }
    return history;
  };
  Saved whole = saved;
  whole.events = new_history();
  ASSERT_TRUE(restore_saved(std::move(whole)).ok());
  // Index of the last of the 48 Events, 47.
  const std::size_t last = new_history().size() - 1;

  // Flipping one byte of the signature or of the thread breaks that Event's signature or binding.
  const auto bad_signature = [](Event& e) { e.signature[5] ^= 1; };
  const auto other_thread = [](Event& e) { e.thread[0] ^= 1; };
  const struct {
    const char* name;
    std::function<void(std::vector<Event>&, std::size_t)> make;
    std::string_view error;
  } cases[] = {
      {"bad signature", [&](auto& h, std::size_t i) { bad_signature(h[i]); }, "invalid signature"},
      {"other thread", [&](auto& h, std::size_t i) { other_thread(h[i]); }, "event binding"},
      {"changed payload", [](auto& h, std::size_t i) { h[i].payload.push_back(1); },
       "content hash mismatch"},
      {"bad signature, then other threads",
       [&](auto& h, std::size_t i) {
         // Every later Event is also bad in another way; the earlier fault must still be the one
         // reported.
         bad_signature(h[i]);
         for (std::size_t k = i + 1; k < h.size(); ++k) other_thread(h[k]);
       },
       "invalid signature"},
      {"a duplicate, then bad signatures",
       [&](auto& h, std::size_t i) {
         // Copies an earlier Event, index i / 2, which comes before i for any i above 0.
         h[i] = h[i / 2];
         for (std::size_t k = i + 1; k < h.size(); ++k) bad_signature(h[k]);
       },
       "duplicate saved Event"},
      {"a bad duplicate", [&](auto& h, std::size_t i) {
         h[i] = h[i / 2];
         bad_signature(h[i]);
       },
       "invalid signature"},
  };
  for (const auto& c : cases) {
    // Each fault is placed at the start, the middle (23) and the end (47) of the 48 Events.
    for (const std::size_t i : {std::size_t{0}, last / 2, last}) {
      if (c.error == "duplicate saved Event" && i == 0) continue;  // no earlier Event
      Saved changed = saved;
      changed.events = new_history();
      c.make(changed.events, i);
      EXPECT_EQ(restore_error(std::move(changed)), c.error) << c.name << " at " << i;
    }
  }
}

TEST_F(SavedFixture, HistorySizeIsCheckedAfterEveryEvent) {
  Saved exact = saved;
  // Compact JSON totalling exactly MAX_HISTORY_BYTES restores, and one byte more is refused.
  exact.events = events_of_total_json_size(MAX_HISTORY_BYTES);
  auto restored = restore_saved(std::move(exact));
  ASSERT_TRUE(restored.ok()) << restored.error().text();

  Saved over = saved;
  over.events = events_of_total_json_size(MAX_HISTORY_BYTES + 1);
  EXPECT_EQ(restore_error(over), "saved history size");
  // A bad Event after the limit was passed is reported first.
  over.events.push_back(signed_event(AUTHOR_SEED, to_bytes("x"), {}, filled(0x0b)));
  EXPECT_EQ(restore_error(std::move(over)), "event binding");
}

// Whatever the outcome, the list is left empty (its values wiped); a key
// given twice anywhere gives no map at all.
TEST(SecretPairs, TakeMapMovesEveryPairOrNone) {
  struct MapCase {
    const char* name;
    StoragePairs pairs;
    std::optional<mls::Storage::Map> expected;
  };
  // Duplicate keys are caught whether their values match or not, and wherever they stand.
  const MapCase cases[] = {
      {"empty", {}, mls::Storage::Map{}},
      {"unique", {{{2}, {20}}, {{1}, {10}}}, mls::Storage::Map{{{1}, {10}}, {{2}, {20}}}},
      {"twice at the end", {{{1}, {10}}, {{2}, {20}}, {{1}, {30}}}, std::nullopt},
      {"twice at the start", {{{1}, {10}}, {{1}, {10}}, {{2}, {20}}}, std::nullopt},
  };
  for (const MapCase& c : cases) {
    SecretPairs pairs(c.pairs);
    EXPECT_EQ(pairs.take_map(), c.expected) << c.name;
    // The list is empty afterwards even when the map was refused.
    EXPECT_TRUE(pairs.empty()) << c.name;
  }
}

TEST_F(SavedFixture, StorageChecks) {
  Saved duplicate = saved;
  duplicate.values.push_back(duplicate.values.front());
  EXPECT_EQ(restore_error(std::move(duplicate)), "duplicate storage key");

  Saved no_signer = saved;
  const Bytes key = signer_key();
  // Removing the signer's pair drops exactly one entry, so restore finds no signer.
  std::erase_if(no_signer.values, [&](const auto& pair) { return pair.first == key; });
  ASSERT_EQ(no_signer.values.size() + 1, saved.values.size());
  EXPECT_EQ(restore_error(std::move(no_signer)), "missing signer");

  Saved other_group = saved;
  // Events are cleared so that no binding error comes before the group lookup fails.
  other_group.events.clear();
  other_group.group = Bytes(32, 0x0c);
  EXPECT_EQ(restore_error(std::move(other_group)), "missing group");

  Saved damaged = saved;
  for (auto& [k, value] : damaged.values) {
    // Every value except the signer's is damaged, so the failure happens inside the group restore
    // and its own text follows the prefix.
    if (k != key) value = Bytes{0xff};
  }
  const std::string error = restore_error(std::move(damaged));
  // rfind from position 0 checks that the text starts with the prefix.
  EXPECT_EQ(error.rfind("group restore: ", 0), 0u) << error;
}

}  // namespace
}  // namespace pt
