#include "thread/worker.h"

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_test_text.h"
#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "thread/governed_fixture.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using testing::filled;
using testing::int_array;

ReceiveRequest sample_request() {
  ReceiveRequest request;
  request.key = filled(1);
  request.administrator = filled(2);
  request.change.thread = filled(3);
  request.change.previous = filled(4);
  request.change.revision = 5;
  request.change.member = filled(6);
  request.change.signature = {7, 8};
  request.wire = {9, 10, 11};
  return request;
}

const std::string KEY = int_array(32, 1);
const std::string ADMINISTRATOR = int_array(32, 2);
const std::string CHANGE = sample_request().change.to_compact();
const std::string WIRE = "[9,10,11]";
const std::string OBJECT = "{\"key\":" + KEY + ",\"administrator\":" + ADMINISTRATOR +
                           ",\"change\":" + CHANGE + ",\"wire\":" + WIRE + "}";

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
  for (const std::string& text :
       {OBJECT,
        "{\"wire\":" + WIRE + ",\"change\":" + CHANGE + ",\"administrator\":" + ADMINISTRATOR +
            ",\"key\":" + KEY + "}",
        "[" + KEY + "," + ADMINISTRATOR + "," + CHANGE + "," + WIRE + "]",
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
  const std::string three = "[" + KEY + "," + ADMINISTRATOR + "," + CHANGE + "]";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"note\":1," + OBJECT.substr(1),
       "unknown field `note`, expected one of `key`, `administrator`, `change`, `wire`" +
           column(7)},
      {"{}", "missing field `key`" + column(2)},
      {"{\"key\":" + KEY + ",\"wire\":[]}",
       "missing field `administrator`" + column(KEY.size() + 18)},
      {"{\"key\":" + KEY + ",\"key\":" + KEY,
       "duplicate field `key`" + column(KEY.size() + 13)},
      {three, "invalid length 3, expected struct ReceiveRequest with 4 elements" +
                  column(three.size())},
      {"\"x\"", "invalid type: string \"x\", expected struct ReceiveRequest" + column(3)},
      {"", "EOF while parsing a value" + column(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;

  EXPECT_TRUE(outcome("[" + KEY + "," + ADMINISTRATOR + "," + CHANGE + "," + WIRE + ",[]]")
                  .starts_with("trailing characters at line 1"));
  EXPECT_TRUE(outcome(OBJECT + " x").starts_with("trailing characters at line 1"));
  EXPECT_TRUE(outcome(" \n").starts_with("EOF while parsing a value at line 2"));
  // The 32-byte fields: another count, a number past 255, a negative number,
  // a string.
  for (const std::string& key : {int_array(31, 1), int_array(33, 1), "[256" + KEY.substr(2),
                                 "[-1" + KEY.substr(2), std::string("\"key\"")}) {
    const std::string text = "{\"key\":" + key + OBJECT.substr(7 + KEY.size());
    const std::string error = outcome(text);
    EXPECT_NE(error, "ok") << text;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

// A member's sealed Thread file and the next commit of its administrator.
struct ReceiverFile {
  testing::TempDir dir;
  Bytes32 key = filled(7);
  Governed admin = testing::created_thread();
  std::string path = dir.file("receiver");
  Change change;
  Bytes wire;

  ReceiverFile() {
    Agent member = Agent::create();
    const std::vector<Bytes> joined = testing::add_member(admin, member);
    EXPECT_EQ(joined.size(), 2u);
    if (joined.size() < 2) return;
    const Governed receiving = Governed::from_welcome(std::move(member), joined[1],
                                                      admin.administrator,
                                                      clone_changes(admin.changes));
    EXPECT_TRUE(receiving.save(path, key).ok());
    Agent third = Agent::create();
    const std::vector<Bytes> added = testing::add_member(admin, third);
    change = admin.changes.back();
    if (!added.empty()) wire = added[0];
  }

  Governed restored() const {
    auto governed = Governed::restore(path, key, admin.administrator, EXPERIMENT_THREAD);
    EXPECT_TRUE(governed.ok()) << governed.error();
    return governed ? std::move(governed).take() : testing::created_thread();
  }

  TextStatus receive() const {
    auto lock = receive_checkpoint(path, key, admin.administrator, change, wire);
    if (!lock) return lock.error();
    return {};
  }
};

TEST(ReceiveCheckpoint, CommitAndExactRepeat) {
  ReceiverFile file;
  EXPECT_EQ(file.restored().membership.revision, 1u);
  auto lock = receive_checkpoint(file.path, file.key, file.admin.administrator, file.change,
                                 file.wire);
  ASSERT_TRUE(lock.ok()) << lock.error();
  // The lock is still held after success.
  EXPECT_FALSE(snapshot::lock(file.path).ok());
  lock = File();
  const Governed first = file.restored();
  EXPECT_EQ(first.membership, file.admin.membership);

  const TextStatus again = file.receive();
  ASSERT_TRUE(again.ok()) << again.error();
  const Governed second = file.restored();
  EXPECT_EQ(second.membership, first.membership);
  EXPECT_EQ(second.agent.group->epoch(), first.agent.group->epoch());
  EXPECT_EQ(second.last_received, first.last_received);
}

TEST(ReceiveCheckpoint, RefusalsLeaveTheFileUntouched) {
  ReceiverFile file;
  {
    auto held = snapshot::lock(file.path);
    ASSERT_TRUE(held.ok());
    const TextStatus busy = file.receive();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "state busy: lock acquisition failed because the operation would block");
  }
  EXPECT_FALSE(receive_checkpoint(file.path, filled(8), file.admin.administrator, file.change,
                                  file.wire)
                   .ok());
  EXPECT_EQ(file.restored().membership.revision, 1u);

  // A leftover pending file is removed first, so the receive goes through.
  {
    auto pending = open_file(with_extension(file.path, "pending"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(pending.ok());
  }
  const TextStatus received = file.receive();
  ASSERT_TRUE(received.ok()) << received.error();
  EXPECT_EQ(file.restored().membership.revision, 2u);
}

// The frame of (change, wire) with its body padded with blanks to `size`.
Bytes padded_frame(const Change& change, ByteView wire, std::size_t size) {
  Bytes frame = network_commit_frame(change, wire);
  frame.resize(4 + size, ' ');
  Bytes prefix;
  put_u32_be(prefix, static_cast<std::uint32_t>(size));
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  return frame;
}

Bytes round_trip(std::uint16_t port, ByteView frame) {
  auto socket = connect_loopback(port, CLIENT_TIMEOUT_SECONDS);
  EXPECT_TRUE(socket.ok());
  if (!socket) return {};
  EXPECT_TRUE(send_all(socket->get(), frame).ok());
  auto reply = receive_to_end(socket->get(), 64);
  EXPECT_TRUE(reply.ok()) << reply.error().text();
  return reply ? std::move(reply).take() : Bytes{};
}

TEST(ExperimentWorker, FramingLimitsLostReplyAndTimeOut) {
  ReceiverFile file;
  auto listener = listen_loopback();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const std::uint16_t port = listener->port;
  Status served;
  std::thread worker([&served, context = WorkerContext{std::move(listener->socket), file.path,
                                                       file.key, file.admin.administrator}]() mutable {
    served = experiment_worker_server(std::move(context));
  });
  using Clock = std::chrono::steady_clock;

  // One byte over the limit: refused before any body byte is sent.
  Bytes over;
  put_u32_be(over, MAX_FRAME_BODY + 1);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(round_trip(port, over), to_bytes("NO"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  // Exactly the limit: read as a body, and this one is a real commit.
  const Bytes at_limit = padded_frame(file.change, file.wire, MAX_FRAME_BODY);
  EXPECT_EQ(round_trip(port, at_limit), to_bytes("OK"));
  // The third connection is never answered.
  EXPECT_EQ(round_trip(port, at_limit), Bytes{});
  // A client that sends nothing: "NO" after the worker's receive time-out.
  const Clock::time_point silent = Clock::now();
  EXPECT_EQ(round_trip(port, {}), to_bytes("NO"));
  EXPECT_GE(Clock::now() - silent, std::chrono::milliseconds(1900));

  worker.join();
  EXPECT_TRUE(served.ok()) << served.error().text();
  EXPECT_EQ(file.restored().membership.revision, 2u);
}

}  // namespace
}  // namespace pt
