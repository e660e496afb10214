/*
 * Tests the JSON form of a receive request and the checkpointed receive that consumes it.
 * parse_receive_request accepts an object with key, administrator, change and wire in any order,
 * or a four-element array of them, and every refusal carries a line and column. receive_checkpoint
 * takes the snapshot lock on a state file, applies a change to it, and returns the lock still
 * held. The ReceiverFile fixture supplies that file, its key and the change to apply.
 */
#include "thread/worker.h"

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_test_text.h"
#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "support/sample_records.h"
#include "thread/receiver_fixture.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using testing::filled;
using testing::int_array;
using testing::ReceiverFile;

// Each field gets distinct fill values, so a value read into the wrong field shows up in the
// comparisons.
ReceiveRequest sample_request() {
  ReceiveRequest request;
  request.key = filled(1);
  request.administrator = filled(2);
  request.change = testing::sample_change(
      {.thread = 3, .previous = 4, .revision = 5, .member = 6, .signature = {7, 8}});
  request.wire = {9, 10, 11};
  return request;
}

// The expected text of each field; OBJECT is the compact form with fields in writer order, and
// later cases splice pieces of it.
const std::string KEY_TEXT = int_array(32, 1);
const std::string ADMINISTRATOR = int_array(32, 2);
const std::string CHANGE = sample_request().change.to_compact();
const std::string WIRE = "[9,10,11]";
const std::string OBJECT = "{\"key\":" + KEY_TEXT + ",\"administrator\":" + ADMINISTRATOR +
                           ",\"change\":" + CHANGE + ",\"wire\":" + WIRE + "}";

// Reduces a parse to "ok" or the error text, so refusals compare as plain strings.
std::string outcome(const std::string& text) {
  auto read = parse_receive_request(text);
  return read ? "ok" : read.error().text();
}

std::string column(std::size_t n) { return " at line 1 column " + std::to_string(n); }

TEST(ReceiveRequest, CompactWriterInFieldOrder) {
  std::string written;
  sample_request().serialize(written);
  EXPECT_EQ(written, OBJECT);
}

TEST(ReceiveRequest, AcceptedForms) {
  const ReceiveRequest expected = sample_request();
  // Field order is free in the object form, the array form is positional, and whitespace around
  // the value is ignored.
  for (const std::string& text :
       {OBJECT,
        "{\"wire\":" + WIRE + ",\"change\":" + CHANGE + ",\"administrator\":" + ADMINISTRATOR +
            ",\"key\":" + KEY_TEXT + "}",
        "[" + KEY_TEXT + "," + ADMINISTRATOR + "," + CHANGE + "," + WIRE + "]",
        " \t\r\n" + OBJECT + " \n"}) {
    auto read = parse_receive_request(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().text();
    EXPECT_EQ(read->key, expected.key);
    EXPECT_EQ(read->administrator, expected.administrator);
    EXPECT_EQ(read->change, expected.change);
    EXPECT_EQ(read->wire, expected.wire);
  }
}

TEST(ReceiveRequest, RefusalsCarryThePosition) {
  const std::string three = "[" + KEY_TEXT + "," + ADMINISTRATOR + "," + CHANGE + "]";
  // Columns point at the character where the refusal was found: in {"note" the closing quote is
  // column 7; a missing administrator is found at the closing brace, 7 + K + 11 with K the key
  // text length; a duplicate key at its closing quote, 7 + K + 6; the short array and the string
  // at their last character.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"note\":1," + OBJECT.substr(1),
       "unknown field `note`, expected one of `key`, `administrator`, `change`, `wire`" +
           column(7)},
      {"{}", "missing field `key`" + column(2)},
      {"{\"key\":" + KEY_TEXT + ",\"wire\":[]}",
       "missing field `administrator`" + column(KEY_TEXT.size() + 18)},
      {"{\"key\":" + KEY_TEXT + ",\"key\":" + KEY_TEXT,
       "duplicate field `key`" + column(KEY_TEXT.size() + 13)},
      {three, "invalid length 3, expected struct ReceiveRequest with 4 elements" +
                  column(three.size())},
      {"\"x\"", "invalid type: string \"x\", expected struct ReceiveRequest" + column(3)},
      {"", "EOF while parsing a value" + column(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;

  // A fifth array element and text after the object are both refused as trailing characters; only
  // the message prefix is fixed.
  EXPECT_TRUE(outcome("[" + KEY_TEXT + "," + ADMINISTRATOR + "," + CHANGE + "," + WIRE + ",[]]")
                  .starts_with("trailing characters at line 1"));
  EXPECT_TRUE(outcome(OBJECT + " x").starts_with("trailing characters at line 1"));
  EXPECT_TRUE(outcome(" \n").starts_with("EOF while parsing a value at line 2"));
  // The 32-byte fields: another count, a number past 255, a negative number,
  // a string.
  for (const std::string& key : {int_array(31, 1), int_array(33, 1), "[256" + KEY_TEXT.substr(2),
                                 "[-1" + KEY_TEXT.substr(2), std::string("\"key\"")}) {
    // OBJECT without its leading {"key": and key text, behind a replacement key, so only the key
    // differs; "[256" and "[-1" replace the first element, which relies on KEY_TEXT beginning with
    // "[1".
    const std::string text = "{\"key\":" + key + OBJECT.substr(7 + KEY_TEXT.size());
    const std::string error = outcome(text);
    EXPECT_NE(error, "ok") << text;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(ReceiveCheckpoint, CommitAndExactRepeat) {
  ReceiverFile file;
  // Revision 1 is the file before anything is received.
  EXPECT_EQ(file.restored().membership.revision, 1u);
  auto lock = receive_checkpoint(file.path, file.key, file.admin.administrator, file.change,
                                 file.wire);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  // The lock is still held after success.
  EXPECT_FALSE(snapshot::lock(file.path).ok());
  // Assigning an empty File releases the lock before the file is restored from disk.
  lock = File();
  const Governed first = file.restored();
  EXPECT_EQ(first.membership, file.admin.membership);

  // A second receive through the fixture succeeds and leaves membership, group epoch and
  // last_received exactly as they were.
  const Status again = file.receive();
  ASSERT_TRUE(again.ok()) << again.error().text();
  const Governed second = file.restored();
  EXPECT_EQ(second.membership, first.membership);
  EXPECT_EQ(second.agent.group->epoch(), first.agent.group->epoch());
  EXPECT_EQ(second.delivery.last_received, first.delivery.last_received);
}

TEST(ReceiveCheckpoint, RefusalsLeaveTheFileUntouched) {
  ReceiverFile file;
  {
    auto held = snapshot::lock(file.path);
    ASSERT_TRUE(held.ok());
    // While another handle holds the lock, the receive fails at once with the lock's busy error
    // instead of waiting.
    const Status busy = file.receive();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().text(),
              "state busy: lock acquisition failed because the operation would block");
  }
  // A wrong key is refused as well, and neither refusal moves the revision off 1.
  EXPECT_FALSE(receive_checkpoint(file.path, filled(8), file.admin.administrator, file.change,
                                  file.wire)
                   .ok());
  EXPECT_EQ(file.restored().membership.revision, 1u);

  // A leftover pending file is removed first, so the receive goes through.
  {
    // An empty pending file beside the state file, the same kind of leftover that makes
    // snapshot::save fail.
    auto pending = open_file(with_extension(file.path, "pending"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(pending.ok());
  }
  const Status received = file.receive();
  ASSERT_TRUE(received.ok()) << received.error().text();
  EXPECT_EQ(file.restored().membership.revision, 2u);
}

}  // namespace
}  // namespace pt
