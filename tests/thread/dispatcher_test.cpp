/*
 * Runs Thread actions end to end through the DispatcherTest fixture and checks each JSON answer,
 * plus whether the identity's sealed Thread file bytes changed. Identities call the fixture's ok
 * and refused helpers with an action word and input text. add_member produces an outbox, deliver
 * hands it to the listed recipients, send queues a message, and read shows the recorded events.
 * Refusal tests pin exact error texts and the order of checks. The lock and restore come before
 * the word is looked up. Administrator and undelivered-recipient checks come before the input is
 * parsed. The helpers at the top compute expected digests and turn JSON byte fields back into
 * Bytes and Bytes32.
 */
#include "thread/dispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "common/crypto.h"
#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "membership/strict.h"
#include "thread/dispatcher_fixture.h"

namespace pt::testing {
namespace {

// Builds expected batch hashes with delivery_digest. A failed digest is recorded as a test
// failure, and a default Bytes32 is returned instead of dereferencing the error result.
Bytes32 digest_of(const std::vector<Bytes>& batch) {
  auto digest = delivery_digest(batch);
  EXPECT_TRUE(digest.ok());
  return digest.ok() ? *digest : Bytes32{};
}

Bytes bytes_of(const Json& value) { return value.get<Bytes>(); }

// Turns a JSON byte field into a Bytes32. Any length other than 32 is reported, and the output
// stays value-initialized rather than being partly copied.
Bytes32 bytes32_of(const Json& value) {
  Bytes32 out{};
  Bytes b = value.get<Bytes>();
  EXPECT_EQ(b.size(), 32u);
  if (b.size() == 32) std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// find_target scans in list order. filled(2) is the recipient of both the welcome at wire index 1
// and the commit at wire index 0, and the earlier entry, targets[1], is the one returned. An
// unknown key or an empty list gives no value.
TEST(DispatcherTargets, FindTargetGivesTheFirstMatch) {
  const std::vector<DeliveryTarget> targets = {
      {filled(1), 0, TargetKind::commit},
      {filled(2), 1, TargetKind::welcome},
      {filled(2), 0, TargetKind::commit},
  };
  auto found = find_target(targets, filled(2));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, targets[1]);
  EXPECT_FALSE(find_target(targets, filled(3)).has_value());
  EXPECT_FALSE(find_target({}, filled(1)).has_value());
}

// any_key_missing is true when some target's recipient is absent from the key list. Key order and
// extra keys do not matter, and an empty target list has nothing to miss, even with no keys.
TEST(DispatcherTargets, AnyKeyMissing) {
  const std::vector<DeliveryTarget> targets = {{filled(1), 0, TargetKind::message},
                                               {filled(2), 0, TargetKind::message}};
  EXPECT_TRUE(any_key_missing(targets, {}));
  EXPECT_TRUE(any_key_missing(targets, {filled(2)}));
  EXPECT_FALSE(any_key_missing(targets, {filled(2), filled(1)}));
  EXPECT_FALSE(any_key_missing(targets, {filled(1), filled(3), filled(2)}));
  EXPECT_FALSE(any_key_missing({}, {}));
}

// On an idle Thread the outbox holds an empty batch with the hash of that empty batch, no change,
// no welcome, no targets and zero queues. The input text is ignored and the file is not rewritten.
TEST_F(DispatcherTest, OutboxOnAnIdleThread) {
  const std::string before = file_bytes(admin_.path());
  Json outbox = ok(admin_, "outbox", "ignored input");
  Json expected = Json::object();
  expected["batch"] = Json::array();
  expected["batch_hash"] = json::bytes32_value(digest_of({}));
  expected["change"] = nullptr;
  expected["delivered"] = Json::array();
  expected["queued_controls"] = 0;
  expected["queued_messages"] = 0;
  expected["targets"] = Json::array();
  expected["welcome"] = nullptr;
  EXPECT_EQ(outbox, expected);
  // Checks the serialized field order as well as the content: "batch" must come first in the
  // dumped object.
  EXPECT_EQ(outbox.dump().substr(0, 10), R"({"batch":[)");
  EXPECT_EQ(file_bytes(admin_.path()), before);
}

// read also ignores its input. A fresh Thread lists only the administrator, at revision 0, with no
// events.
TEST_F(DispatcherTest, ReadOnAFreshThread) {
  Json answer = ok(admin_, "read", "not json");
  EXPECT_EQ(answer["events"], Json::array());
  EXPECT_EQ(answer["members"], json::bytes32_list_value({admin_.key}));
  EXPECT_EQ(answer["revision"], 0);
  EXPECT_EQ(answer["undelivered_events"], Json::array());
}

TEST_F(DispatcherTest, UnknownWordsAfterLockAndRestore) {
  // Action words match exactly: other casing, surrounding spaces, the empty word and unlisted
  // words are all refused, but only after the Thread has been restored.
  for (const char* word : {"Read", "OUTBOX", "read ", " read", "", "join", "unknown"}) {
    EXPECT_EQ(refused(admin_, word), "unknown group action") << "word '" << word << "'";
  }
  // Without a Thread file the restore fails first, for any word.
  Identity stranger(0xb0);
  // This identity has no Thread file, so the restore error comes back instead of the unknown-word
  // error.
  const std::string missing = refused(stranger, "read");
  EXPECT_NE(missing, "unknown group action");
  EXPECT_FALSE(missing.empty());
  // A different word gives the same restore error, which shows the word has not been examined yet.
  EXPECT_EQ(refused(stranger, "Read"), missing);
  // A wrong sealing key fails in the restore too.
  Identity wrong_key(0xb1);
  // Calls apply_thread_action directly so the admin's directory can be paired with another sealing
  // key. Authentication fails before "Read" would be refused as unknown.
  EXPECT_EQ(apply_thread_action("Read", admin_.dir.path(), wrong_key.seal, THREAD, admin_.key, {})
                .error()
                .text(),
            "snapshot authentication");
}

// While the test holds the snapshot lock, any action fails at once with the non-blocking lock
// error. The refused word "Read" gets the same error, so the lock is taken before word lookup.
TEST_F(DispatcherTest, HeldLockFailsAtOnce) {
  auto lock = snapshot::lock(admin_.path());
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(refused(admin_, "outbox"),
            "state busy: lock acquisition failed because the operation would block");
  EXPECT_EQ(refused(admin_, "Read"),
            "state busy: lock acquisition failed because the operation would block");
}

// A leftover ".pending" file beside the Thread file, such as an interrupted save leaves, does not
// stop the next action. The send succeeds, and the pending file is gone afterwards.
TEST_F(DispatcherTest, StalePendingFileIsClearedBeforeTheAction) {
  const std::string pending = with_extension(admin_.path(), "pending");
  // O_EXCL guarantees that this test creates the pending file rather than reusing one.
  int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Json outbox = ok(admin_, "send", R"("after an interrupted save")");
  EXPECT_EQ(outbox["batch"].size(), 1u);
  // access returning -1 means the pending file no longer exists.
  EXPECT_EQ(::access(pending.c_str(), F_OK), -1);
}

// Adding a member queues two packets, the commit and then the Welcome at wire index 1. The outbox
// carries the add Change at revision 1 and a Welcome bundle. The bundle's last change equals that
// Change, and its welcome bytes equal batch[1].
TEST_F(DispatcherTest, AddAnswersTheOutboxWithASignedWelcome) {
  Json outbox = add_member(alice_);
  ASSERT_FALSE(outbox.is_null());
  ASSERT_EQ(outbox["batch"].size(), 2u);
  const std::vector<Bytes> batch = outbox["batch"].get<std::vector<Bytes>>();
  EXPECT_EQ(bytes32_of(outbox["batch_hash"]), digest_of(batch));
  EXPECT_EQ(outbox["queued_messages"], 0);
  EXPECT_EQ(outbox["queued_controls"], 0);
  EXPECT_EQ(outbox["delivered"], Json::array());

  const Json& change = outbox["change"];
  EXPECT_EQ(change["action"], "add");
  EXPECT_EQ(change["member"], json::bytes32_value(alice_.key));
  EXPECT_EQ(change["revision"], 1);

  const Json& welcome = outbox["welcome"];
  ASSERT_TRUE(welcome.is_object());
  EXPECT_EQ(welcome["thread"], json::bytes32_value(THREAD));
  EXPECT_EQ(welcome["administrator"], json::bytes32_value(admin_.key));
  ASSERT_FALSE(welcome["changes"].empty());
  EXPECT_EQ(welcome["changes"].back(), change);
  EXPECT_EQ(welcome["welcome"], outbox["batch"][1]);
  // The bundle's JSON must parse back as a JoinBundle, and its signature must verify under the
  // administrator's key over welcome_binding; verify_strict returns null on success.
  auto bundle = parse_record<JoinBundle>(welcome.dump());
  ASSERT_TRUE(bundle.ok());
  auto binding = welcome_binding(*bundle);
  ASSERT_TRUE(binding.ok());
  EXPECT_EQ(verify_strict(admin_.key, *binding, bundle->signature), nullptr);

  // Alice is the only target, and she gets the Welcome rather than a commit.
  Json target = Json::object();
  target["kind"] = "welcome";
  target["recipient"] = json::bytes32_value(alice_.key);
  target["wire_index"] = 1;
  EXPECT_EQ(outbox["targets"], Json::array({target}));
  // Asking again gives the same outbox; the signature is deterministic.
  EXPECT_EQ(ok(admin_, "outbox"), outbox);
}

// Grows the group to three. The outbox is empty after alice's delivery. Bob's addition then
// targets two recipients: alice for the commit and bob for the Welcome.
TEST_F(DispatcherTest, MembersJoinAndExchangeMessages) {
  Json first = add_member(alice_);
  ASSERT_FALSE(first.is_null());
  deliver(admin_, first, {&alice_});
  EXPECT_EQ(ok(admin_, "outbox")["batch"], Json::array());

  Json second = add_member(bob_);
  ASSERT_FALSE(second.is_null());
  ASSERT_EQ(second["targets"].size(), 2u);
  deliver(admin_, second, {&alice_, &bob_});

  Json sent = ok(alice_, "send", R"("hello \u00e9")");
  ASSERT_EQ(sent["batch"].size(), 1u);
  EXPECT_EQ(sent["change"], nullptr);
  EXPECT_EQ(sent["welcome"], nullptr);
  // The sender is not a target: admin and bob each get a message target for wire index 0.
  ASSERT_EQ(sent["targets"].size(), 2u);
  for (const Json& target : sent["targets"]) {
    EXPECT_EQ(target["kind"], "message");
    EXPECT_EQ(target["wire_index"], 0);
  }
  // Until delivery, asking for the outbox repeats the same answer.
  EXPECT_EQ(ok(alice_, "outbox"), sent);
  deliver(alice_, sent, {&admin_, &bob_});

  for (const Identity* reader : {&admin_, &alice_, &bob_}) {
    Json read = ok(*reader, "read");
    ASSERT_EQ(read["events"].size(), 1u);
    EXPECT_EQ(read["events"][0]["payload"], json::bytes_value(as_bytes("hello \xc3\xa9")));
    EXPECT_EQ(read["events"][0]["author"], json::bytes32_value(alice_.key));
    // Revision 2 comes from the two additions; sending a message does not change the membership
    // revision.
    EXPECT_EQ(read["revision"], 2);
    EXPECT_EQ(read["members"].size(), 3u);
    EXPECT_EQ(read["undelivered_events"], Json::array());
  }
}

// Processing the same commit or message a second time answers committed true with the same
// receipt. The commit case also leaves alice's file byte-for-byte unchanged.
TEST_F(DispatcherTest, RepeatedReceiveAndCommitSignAFreshReceipt) {
  Json first = add_member(alice_);
  deliver(admin_, first, {&alice_});
  Json second = add_member(bob_);
  ASSERT_FALSE(second.is_null());
  // Picks alice's entry out of the two targets of bob's addition.
  Json alice_target;
  for (const Json& t : second["targets"]) {
    if (t["recipient"] == json::bytes32_value(alice_.key)) alice_target = t;
  }
  ASSERT_EQ(alice_target["kind"], "commit");
  Json once = process(alice_, second, alice_target);
  const std::string after_first = file_bytes(alice_.path());
  Json twice = process(alice_, second, alice_target);
  EXPECT_EQ(twice["committed"], true);
  EXPECT_EQ(twice["receipt"], once["receipt"]);
  EXPECT_EQ(file_bytes(alice_.path()), after_first);
  deliver(admin_, second, {&alice_, &bob_});

  Json sent = ok(admin_, "send", R"("twice")");
  Json message_target = Json::object();
  message_target["kind"] = "message";
  Json received = process(bob_, sent, message_target);
  Json again = process(bob_, sent, message_target);
  EXPECT_EQ(again["committed"], true);
  EXPECT_EQ(again["receipt"], received["receipt"]);
  // The receipt's wire_hash is the SHA-256 of the exact packet bytes received.
  EXPECT_EQ(bytes32_of(again["receipt"]["wire_hash"]),
            crypto::sha256(bytes_of(sent["batch"][0])));
  // The message received twice appears once in bob's history.
  EXPECT_EQ(ok(bob_, "read")["events"].size(), 1u);
}

// The first delivered confirmation rewrites the admin's file. An identical second one gives the
// same answer and leaves the file as it was.
TEST_F(DispatcherTest, DeliveredTwiceSavesOnce) {
  Json outbox = add_member(alice_);
  // Alice signs a receipt for the Welcome, and confirmation pairs it with this outbox to form the
  // delivered input.
  Json receipt = ok(alice_, "join-receipt", outbox["welcome"].dump())["receipt"];
  const std::string input = confirmation(outbox, receipt).dump();
  const std::string before = file_bytes(admin_.path());
  EXPECT_EQ(ok(admin_, "delivered", input), Json::parse(R"({"recorded":true})"));
  const std::string after_first = file_bytes(admin_.path());
  EXPECT_NE(after_first, before);
  EXPECT_EQ(ok(admin_, "delivered", input), Json::parse(R"({"recorded":true})"));
  EXPECT_EQ(file_bytes(admin_.path()), after_first);
  EXPECT_EQ(ok(admin_, "outbox")["delivered"], json::bytes32_list_value({alice_.key}));
}

// Each confirmation below differs from a valid one in a single field and must be refused with its
// own text. Nothing is saved and nothing is recorded as delivered.
TEST_F(DispatcherTest, DeliveredRefusals) {
  Json outbox = add_member(alice_);
  Json receipt = ok(alice_, "join-receipt", outbox["welcome"].dump())["receipt"];
  auto parsed = parse_record<DeliveryReceipt>(receipt.dump());
  ASSERT_TRUE(parsed.ok());

  Bytes bad_signature = parsed->signature;
  bad_signature[32] ^= 1;  // the low byte of S: still canonical
  Bytes non_canonical = parsed->signature;
  non_canonical[63] = 0xff;  // S far above the group order
  // 63 bytes, one short of a full signature.
  Bytes short_signature(parsed->signature.begin(), parsed->signature.end() - 1);
  // Gets the verifier's own text for each bad signature by calling verify_strict directly, so the
  // dispatcher's error is compared with the verifier's words.
  auto strict_text = [&](const Bytes& signature) {
    const char* text = verify_strict(parsed->recipient, receipt_payload(*parsed), signature);
    return std::string(text != nullptr ? text : "accepted");
  };

  // field names a receipt field, except batch_hash, which sits at the top level of the
  // confirmation.
  struct Case {
    const char* name;
    std::string field;
    Json value;
    std::string error;
  };
  // The admin is a member but not a target of this batch, so it is refused just like a stranger's
  // key.
  const std::vector<Case> cases = {
      {"not a target", "recipient", json::bytes32_value(admin_.key),
       "unexpected receipt recipient"},
      {"stranger", "recipient", json::bytes32_value(filled(7)), "unexpected receipt recipient"},
      {"older batch", "batch_hash", json::bytes32_value(digest_of({})),
       "delivery receipt mismatch"},
      {"other Thread", "thread", json::bytes32_value(filled(0x43)), "delivery receipt mismatch"},
      {"other packet", "wire_hash",
       json::bytes32_value(crypto::sha256(bytes_of(outbox["batch"][0]))),
       "delivery receipt mismatch"},
      {"bad signature", "signature", json::bytes_value(bad_signature), strict_text(bad_signature)},
      {"non-canonical signature", "signature", json::bytes_value(non_canonical),
       strict_text(non_canonical)},
      {"short signature", "signature", json::bytes_value(short_signature),
       strict_text(short_signature)},
  };
  // Pins that the three signatures fail for three different reasons: a bad signature, non-strict
  // encoding and wrong length.
  EXPECT_EQ(strict_text(bad_signature), "signature");
  EXPECT_EQ(strict_text(non_canonical), "strict signature encoding");
  EXPECT_EQ(strict_text(short_signature), "signature length");

  const std::string before = file_bytes(admin_.path());
  // Each case starts from a fresh valid confirmation, so only one field differs at a time.
  for (const Case& c : cases) {
    Json input = confirmation(outbox, receipt);
    if (c.field == "batch_hash") {
      input["batch_hash"] = c.value;
    } else {
      input["receipt"][c.field] = c.value;
    }
    EXPECT_EQ(refused(admin_, "delivered", input.dump()), c.error) << c.name;
  }
  // The reader's text for a malformed confirmation.
  auto reader_error = parse_record<Confirmation>("{}");
  ASSERT_FALSE(reader_error.ok());
  // An empty object is refused with exactly the Confirmation reader's error text.
  EXPECT_EQ(refused(admin_, "delivered", "{}"), reader_error.error().text());
  EXPECT_EQ(file_bytes(admin_.path()), before);
  EXPECT_EQ(ok(admin_, "outbox")["delivered"], Json::array());
}

// ack refuses while any target lacks a receipt, even for unparseable input. Once alice's receipt
// is recorded, parse errors, and then a batch that does not match, become visible.
TEST_F(DispatcherTest, AckNeedsEveryReceiptBeforeReadingItsInput) {
  Json outbox = add_member(alice_);
  const std::string before = file_bytes(admin_.path());
  EXPECT_EQ(refused(admin_, "ack", "not json"), "undelivered recipients");
  EXPECT_EQ(refused(admin_, "ack", outbox["batch"].dump()), "undelivered recipients");
  EXPECT_EQ(file_bytes(admin_.path()), before);

  Json receipt = ok(alice_, "join-receipt", outbox["welcome"].dump())["receipt"];
  ok(admin_, "delivered", confirmation(outbox, receipt).dump());
  // The expected parse error comes from the same reader, which reads one byte array.
  auto reader_error = json::parse_all("not json", [](json::Reader& r) { return r.read_bytes(); });
  ASSERT_FALSE(reader_error.ok());
  EXPECT_EQ(refused(admin_, "ack", "not json"), reader_error.error().text());
  // An empty list does not match the queued two-packet batch.
  EXPECT_EQ(refused(admin_, "ack", "[]"), "fenced or mismatched outgoing batch");
  EXPECT_EQ(ok(admin_, "ack", outbox["batch"].dump()), Json::parse(R"({"acknowledged":true})"));
  // A matching acknowledgement clears the queued batch.
  EXPECT_EQ(ok(admin_, "outbox")["batch"], Json::array());
  // An idle Thread has no targets: an empty batch is acknowledged.
  EXPECT_EQ(ok(admin_, "ack", "[]"), Json::parse(R"({"acknowledged":true})"));
}

// A non-administrator is refused before its input is parsed, whether that input is malformed or
// well formed. The refusal does not touch alice's file.
TEST_F(DispatcherTest, AdministratorRequiredBeforeTheInputIsRead) {
  deliver(admin_, add_member(alice_), {&alice_});
  const std::string before = file_bytes(alice_.path());
  EXPECT_EQ(refused(alice_, "remove", "not json"), "administrator required");
  EXPECT_EQ(refused(alice_, "approve-leave", "not json"), "administrator required");
  EXPECT_EQ(refused(alice_, "remove", json::bytes32_value(admin_.key).dump()),
            "administrator required");
  EXPECT_EQ(file_bytes(alice_.path()), before);
}

// The first three refusals share one text: a member making the request, an invitation naming
// another administrator, and a package one byte past MAX_PACKAGE_BYTES. Packages within the bound
// reach decoding, and a decodable package with a flipped byte reaches validation.
TEST_F(DispatcherTest, AddByAMemberOrWithAForeignInvitation) {
  deliver(admin_, add_member(alice_), {&alice_});
  Agent agent = cli::new_agent();
  Json request = add_request(agent);
  ASSERT_FALSE(request.is_null());
  const Bytes package = bytes_of(request["package"]);

  EXPECT_EQ(refused(alice_, "add", request.dump()), "administrator or package binding");
  Json foreign = request;
  foreign["invitation"]["administrator"] = json::bytes32_value(alice_.key);
  EXPECT_EQ(refused(admin_, "add", foreign.dump()), "administrator or package binding");
  Json oversized = request;
  oversized["package"] = json::bytes_value(Bytes(MAX_PACKAGE_BYTES + 1, 0));
  EXPECT_EQ(refused(admin_, "add", oversized.dump()), "administrator or package binding");
  Json garbage = request;
  // Exactly MAX_PACKAGE_BYTES of zeros passes the size check and then fails to decode.
  garbage["package"] = json::bytes_value(Bytes(MAX_PACKAGE_BYTES, 0));
  // rfind with position 0 equals 0 only when the text starts with the prefix.
  EXPECT_EQ(refused(admin_, "add", garbage.dump()).rfind("package decode: ", 0), 0u);
  Json trailing = request;
  Bytes longer = package;
  longer.push_back(0);
  trailing["package"] = json::bytes_value(longer);
  EXPECT_EQ(refused(admin_, "add", trailing.dump()).rfind("package decode: ", 0), 0u);
  Json unsigned_package = request;
  Bytes tampered = package;
  tampered.back() ^= 1;  // inside the package signature
  unsigned_package["package"] = json::bytes_value(tampered);
  EXPECT_EQ(refused(admin_, "add", unsigned_package.dump()).rfind("package validation: ", 0),
            0u);
  // None of the refusals queued anything, and the unedited request still yields commit plus
  // Welcome.
  EXPECT_EQ(ok(admin_, "outbox")["batch"], Json::array());
  EXPECT_EQ(ok(admin_, "add", request.dump())["batch"].size(), 2u);
}

// The administrator cannot leave. A member's leave returns a signed departure without saving
// anything. approve-leave accepts only a departure and sends a single commit, to the one remaining
// member.
TEST_F(DispatcherTest, LeaveAndApproveLeave) {
  deliver(admin_, add_member(alice_), {&alice_});
  deliver(admin_, add_member(bob_), {&alice_, &bob_});

  const std::string admin_before = file_bytes(admin_.path());
  EXPECT_EQ(refused(admin_, "leave"), "administrator cannot leave or invalid consent");
  EXPECT_EQ(file_bytes(admin_.path()), admin_before);

  const std::string alice_before = file_bytes(alice_.path());
  Json departure = ok(alice_, "leave", "ignored");
  EXPECT_EQ(file_bytes(alice_.path()), alice_before);
  EXPECT_EQ(departure["action"], "leave");
  EXPECT_EQ(departure["member"], json::bytes32_value(alice_.key));
  // Revision 3 follows the two additions at revisions 1 and 2.
  EXPECT_EQ(departure["revision"], 3);
  EXPECT_EQ(departure["thread"], json::bytes32_value(THREAD));
  EXPECT_EQ(departure["consent"], Json::array());
  auto change = parse_change(departure.dump());
  ASSERT_TRUE(change.ok());
  // The departure is signed by the leaving member's own key over change_signing_bytes.
  EXPECT_EQ(verify_strict(alice_.key, change_signing_bytes(*change), change->signature), nullptr);

  Json removal = departure;
  // Relabeling the action as remove gets this departure refused with its own error text.
  removal["action"] = "remove";
  EXPECT_EQ(refused(admin_, "approve-leave", removal.dump()), "expected member departure");
  EXPECT_EQ(file_bytes(admin_.path()), admin_before);

  Json outbox = ok(admin_, "approve-leave", departure.dump());
  EXPECT_EQ(outbox["change"], departure);
  EXPECT_EQ(outbox["welcome"], nullptr);
  ASSERT_EQ(outbox["batch"].size(), 1u);
  ASSERT_EQ(outbox["targets"].size(), 1u);
  // Alice is leaving, so bob is the only target.
  EXPECT_EQ(outbox["targets"][0]["recipient"], json::bytes32_value(bob_.key));
  EXPECT_EQ(outbox["targets"][0]["kind"], "commit");
  deliver(admin_, outbox, {&bob_});
  EXPECT_EQ(ok(bob_, "read")["members"], ok(admin_, "read")["members"]);
  EXPECT_EQ(ok(admin_, "read")["members"].size(), 2u);
}

// remove takes one Bytes32 key. Malformed input gets the reader's own text, and a key outside the
// membership is refused without saving. Removing bob sends one commit, at revision 3, to alice.
TEST_F(DispatcherTest, RemoveAMember) {
  deliver(admin_, add_member(alice_), {&alice_});
  deliver(admin_, add_member(bob_), {&alice_, &bob_});

  auto reader_error =
      json::parse_all("[1,2]", [](json::Reader& r) { return r.read_bytes32(); });
  ASSERT_FALSE(reader_error.ok());
  EXPECT_EQ(refused(admin_, "remove", "[1,2]"), reader_error.error().text());

  const std::string before = file_bytes(admin_.path());
  EXPECT_FALSE(refused(admin_, "remove", json::bytes32_value(filled(7)).dump()).empty());
  EXPECT_EQ(file_bytes(admin_.path()), before);

  Json outbox = ok(admin_, "remove", json::bytes32_value(bob_.key).dump());
  ASSERT_EQ(outbox["batch"].size(), 1u);
  EXPECT_EQ(outbox["change"]["action"], "remove");
  EXPECT_EQ(outbox["change"]["member"], json::bytes32_value(bob_.key));
  EXPECT_EQ(outbox["change"]["revision"], 3);
  ASSERT_EQ(outbox["targets"].size(), 1u);
  EXPECT_EQ(outbox["targets"][0]["recipient"], json::bytes32_value(alice_.key));
  deliver(admin_, outbox, {&alice_});
  Json members = ok(admin_, "read")["members"];
  EXPECT_EQ(ok(alice_, "read")["members"], members);
  EXPECT_EQ(members.size(), 2u);
}

// join-receipt signs a receipt over the SHA-256 of the Welcome packet, batch[1]. Its answer names
// the joined Thread in hex and leaves the member's file as it was.
TEST_F(DispatcherTest, JoinReceiptOnlyForTheJoinedWelcome) {
  Json outbox = add_member(alice_);
  const Json& bundle = outbox["welcome"];
  const std::string before = file_bytes(alice_.path());
  Json answer = ok(alice_, "join-receipt", bundle.dump());
  EXPECT_EQ(answer["joined"], hex32(THREAD));
  EXPECT_EQ(answer["receipt"]["recipient"], json::bytes32_value(alice_.key));
  EXPECT_EQ(answer["receipt"]["thread"], json::bytes32_value(THREAD));
  EXPECT_EQ(bytes32_of(answer["receipt"]["wire_hash"]),
            crypto::sha256(bytes_of(outbox["batch"][1])));
  EXPECT_EQ(file_bytes(alice_.path()), before);

  // The bundle's changes and signature are not what identifies the Welcome.
  Json unsigned_bundle = bundle;
  // Emptying the signature changes nothing: the same receipt comes back, so this field does not
  // identify the Welcome.
  unsigned_bundle["signature"] = Json::array();
  EXPECT_EQ(ok(alice_, "join-receipt", unsigned_bundle.dump())["receipt"], answer["receipt"]);

  // Changing the welcome bytes, the Thread or the administrator each makes the bundle a different
  // Welcome.
  Json other_welcome = bundle;
  other_welcome["welcome"] = outbox["batch"][0];
  Json other_thread = bundle;
  other_thread["thread"] = json::bytes32_value(filled(0x43));
  Json other_administrator = bundle;
  other_administrator["administrator"] = json::bytes32_value(alice_.key);
  for (const Json& input : {other_welcome, other_thread, other_administrator}) {
    EXPECT_EQ(refused(alice_, "join-receipt", input.dump()), "different Welcome");
  }
  // The creator joined with no Welcome.
  EXPECT_EQ(refused(admin_, "join-receipt", bundle.dump()), "different Welcome");
}

// Calls build_outbox on restored state with a fake second packet appended to pending_output. A
// two-packet outbox requires a pending Change, and that Change must be an addition.
TEST_F(DispatcherTest, OutboxOfTwoPacketsNeedsAnAddition) {
  // Each call re-reads the admin's file, so the in-memory edits to pending_output below are never
  // saved.
  auto restore = [&] {
    return Governed::restore(admin_.path(), admin_.seal, admin_.key, THREAD);
  };
  // A message first: no pending Change for the second packet.
  ok(admin_, "send", R"("one")");
  auto with_message = restore();
  ASSERT_TRUE(with_message.ok()) << with_message.error().text();
  with_message->delivery.pending_output.push_back(Bytes{1, 2, 3});
  auto missing = build_outbox(*with_message, THREAD, admin_.key);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing Welcome change");
  // Acknowledging the message batch empties the outbox before the removal scenario starts.
  ok(admin_, "ack", ok(admin_, "outbox")["batch"].dump());

  // A removal first: its Change is no addition.
  deliver(admin_, add_member(alice_), {&alice_});
  Json removal = ok(admin_, "remove", json::bytes32_value(alice_.key).dump());
  // The removal queues a single packet, so the appended bytes make the second one.
  ASSERT_EQ(removal["batch"].size(), 1u);
  auto with_removal = restore();
  ASSERT_TRUE(with_removal.ok()) << with_removal.error().text();
  with_removal->delivery.pending_output.push_back(Bytes{1, 2, 3});
  auto not_add = build_outbox(*with_removal, THREAD, admin_.key);
  ASSERT_FALSE(not_add.ok());
  EXPECT_EQ(not_add.error().text(), "Welcome requires addition");
}

// Input type errors carry the JSON reader's text verbatim, including the line and column.
TEST_F(DispatcherTest, InputsOfTheWrongType) {
  struct Case {
    const char* action;
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"send", "42", "invalid type: integer `42`, expected a string at line 1 column 2"},
      {"send", R"("a" "b")", "trailing characters at line 1 column 5"},
      {"receive", R"("text")",
       R"(invalid type: string "text", expected a byte array at line 1 column 6)"},
      {"commit", "[]",
       "invalid length 0, expected struct NetworkCommit with 2 elements at line 1 column 2"},
      {"join-receipt", "null", "invalid type: null, expected struct JoinBundle at line 1 column 4"},
      {"approve-leave", "{}", "missing field `thread` at line 1 column 2"},
      {"add", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(admin_, c.action, c.input), c.text) << c.action << " " << c.input;
  }

  // A message is its string's UTF-8 bytes, escapes decoded.
  Json sent = ok(admin_, "send", R"("tab\there")");
  ASSERT_FALSE(sent.is_null());
  Json read = ok(admin_, "read");
  ASSERT_EQ(read["events"].size(), 1u);
  EXPECT_EQ(read["events"][0]["payload"], json::bytes_value(as_bytes("tab\there")));
}

}  // namespace
}  // namespace pt::testing
