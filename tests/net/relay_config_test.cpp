/*
 * Exercises the relay configuration reader, the peer list parser, the lease check and the
 * enrollment check. The configuration is read from a descriptor up to RELAY_CONFIG_CAPACITY bytes,
 * and peers come from a JSON array whose entries are either objects or three-element arrays, with
 * refusals positioned by line and column. A lease is judged against the configured relay and a
 * fixed clock, and an accepted one becomes one sorted, compact line. The enrollment tests write a
 * body into a shell child's stdin, read its answer from stdout and judge the exit status and the
 * lease.
 */
#include "net/relay_config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "membership/strict.h"

namespace pt::relay {
namespace {

// "[b,b+1,…]": 32 numbers starting at `first`.
std::string key_json(int first) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) {
    if (i > 0) out += ',';
    // Values wrap at 256, so key_json(250) gives 250 to 255 and then 0 to 25.
    out += std::to_string((first + i) % 256);
  }
  return out + "]";
}

// Holds the same 32 values as key_json(first), so a parsed identity can be compared with the
// expected key.
Bytes32 key_bytes(int first) {
  Bytes32 key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>((first + i) % 256);
  return key;
}

Result<std::vector<Peer>> parse(const std::string& text) {
  return parse_relay_peers(as_bytes(text));
}

// A failing ASSERT inside a helper returns only from the helper, so the calling test goes on.
void expect_error(const Status& status, const std::string& text) {
  ASSERT_FALSE(status.ok()) << "expected " << text;
  EXPECT_EQ(status.error().text(), text);
}

template <class T>
void expect_error(const Result<T>& result, const std::string& text) {
  ASSERT_FALSE(result.ok()) << "expected " << text;
  EXPECT_EQ(result.error().text(), text);
}

// An in-memory file holding `text`, positioned at its start.
File memory_file(const std::string& text) {
  // The checks are non-fatal, so a file that failed to open is still returned. The seek is needed
  // because the write leaves the offset at the end, where the reader would find nothing.
  File file(::memfd_create("relay-config", MFD_CLOEXEC));
  EXPECT_TRUE(file.is_open());
  EXPECT_TRUE(write_all(file.get(), as_bytes(text)).ok());
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  return file;
}

TEST(RelayConfig, ReadsUpToCapacity) {
  // Exactly the capacity is accepted; the next case adds one byte and is refused.
  const std::string full(RELAY_CONFIG_CAPACITY, ' ');
  File at_capacity = memory_file(full);
  auto read = read_relay_config_from(at_capacity.get());
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->size(), RELAY_CONFIG_CAPACITY);

  File over = memory_file(full + " ");
  expect_error(read_relay_config_from(over.get()), "relay configuration capacity");
}

TEST(RelayConfig, ReadFailureIsTheSystemError) {
  // An invalid descriptor surfaces as an Os error that keeps errno, here EBADF.
  auto read = read_relay_config_from(-1);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::Os);
  EXPECT_EQ(read.error().os_code(), EBADF);
}

TEST(RelayPeers, ObjectAndArrayFormsInInputOrder) {
  // Surrounding whitespace and a newline are accepted. The object's fields may come in any order,
  // while the array form is identity, transport, sender.
  const std::string text = " [{\"sender\":\"s1\",\"identity\":" + key_json(1) +
                           ",\"transport\":\"t1\"},\n[" + key_json(200) +
                           ",\"t2\",\"s2\"]] ";
  auto peers = parse(text);
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0], (Peer{key_bytes(1), "t1", "s1"}));
  EXPECT_EQ((*peers)[1], (Peer{key_bytes(200), "t2", "s2"}));
}

TEST(RelayPeers, EmptyArrayIsAccepted) {
  auto peers = parse("[]");
  ASSERT_TRUE(peers.ok()) << peers.error().text();
  EXPECT_TRUE(peers->empty());
}

TEST(RelayPeers, Refusals) {
  const std::string id = key_json(0);
  const std::string ok_peer = "{\"identity\":" + id + ",\"transport\":\"t\",\"sender\":\"s\"}";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns are 1-based and computed from id.size() where the key text comes first. For example,
  // the trailing "x" sits after '[', ok_peer, ']' and a blank, so it is column ok_peer.size()+4. A
  // missing field is reported at the object's closing brace, column 31 in the sender/transport
  // case. In the last case 256 replaces the closing bracket, so its range check fires before a
  // 33rd element could fail the length.
  const std::vector<Case> cases = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {"[" + ok_peer + "] x", "trailing characters at line 1 column " +
                                  std::to_string(ok_peer.size() + 4)},
      {"[{\"identity\":" + id + ",\"transport\":\"t\",\"sender\":\"s\",\"extra\":1}]",
       "unknown field `extra`, expected one of `identity`, `transport`, `sender` at line 1 "
       "column " + std::to_string(id.size() + 50)},
      {"[{\"transport\":\"t\",\"transport\":\"u\"}]",
       "duplicate field `transport` at line 1 column 29"},
      {"[{\"sender\":\"s\",\"transport\":\"t\"}]", "missing field `identity` at line 1 column 31"},
      {"[{\"identity\":" + id + ",\"sender\":\"s\"}]",
       "missing field `transport` at line 1 column " + std::to_string(id.size() + 27)},
      {"[{\"identity\":" + id + ",\"transport\":\"t\"}]",
       "missing field `sender` at line 1 column " + std::to_string(id.size() + 30)},
      {"[[" + id + ",\"t\"]]",
       "invalid length 2, expected struct Peer with 3 elements at line 1 column " +
           std::to_string(id.size() + 7)},
      {"[7]", "invalid type: integer `7`, expected struct Peer at line 1 column 2"},
      {"[[" + id + ",1,\"s\"]]",
       "invalid type: integer `1`, expected a string at line 1 column " +
           std::to_string(id.size() + 4)},
      {"[[[1,2],\"t\",\"s\"]]",
       "invalid length 2, expected an array of length 32 at line 1 column 7"},
      {"[[" + id.substr(0, id.size() - 1) + ",256],\"t\",\"s\"]]",
       "invalid value: integer `256`, expected u8 at line 1 column " +
           std::to_string(id.size() + 5)},
  };
  // ASSERT_FALSE stops the test at the first case that parses.
  for (const Case& c : cases) {
    auto peers = parse(c.text);
    ASSERT_FALSE(peers.ok()) << c.text;
    EXPECT_EQ(peers.error().text(), c.error) << c.text;
  }
}

// ---- the lease ----

constexpr std::uint64_t NOW = 1'800'000'000;

// The arguments are inserted as raw JSON, so string values must carry their own quotes; this lets
// the cases pass numbers, quoted numbers and fractions.
std::string lease(const std::string& relay, const std::string& version,
                  const std::string& expires) {
  return "{\"relay\":" + relay + ",\"version\":" + version + ",\"expires\":" + expires + "}";
}

std::string at(std::uint64_t t) { return std::to_string(t); }

// Unknown fields such as "zeta" and "alpha" are kept, and keys are sorted at every depth with all
// whitespace removed. An expiry of NOW+120 is still accepted.
TEST(RelayLease, AcceptedLeasePrintsSortedAndCompact) {
  const std::string answer = "{ \"version\": 1, \"zeta\": [1, {\"b\":2,\"a\":1}],\n"
                             "\"relay\": \"https://relay.example:8443/?slot=7\", "
                             "\"expires\": " + at(NOW + 120) + ", \"alpha\": null }";
  auto line = check_lease(answer, "https://relay.example:8443/", NOW);
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(*line, "{\"alpha\":null,\"expires\":" + at(NOW + 120) +
                       ",\"relay\":\"https://relay.example:8443/?slot=7\",\"version\":1,"
                       "\"zeta\":[1,{\"a\":1,\"b\":2}]}");
}

// Trailing slashes on the relay argument do not matter. The slot must not be empty or have a
// leading zero, and slot=8 is refused. Expiry must be an integer in (NOW, NOW+120], so NOW+121 is
// refused. Version must be the integer 1, and a relay that is absent or not a string gives
// "missing relay".
TEST(RelayLease, Checks) {
  const std::string relay = "https://relay.example:8443/";
  const std::string slot0 = "\"https://relay.example:8443/?slot=0\"";
  const std::string expires = at(NOW + 60);
  struct Case {
    std::string answer;
    std::string relay_arg;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {lease(slot0, "1", expires), relay, ""},
      {lease(slot0, "1", expires), "https://relay.example:8443///", ""},
      {lease(slot0, "1", expires), "https://relay.example:8443", ""},
      {lease("\"https://relay.example:8443/?slot=8\"", "1", expires), relay,
       "invalid relay lease"},
      {lease("\"https://relay.example:8443/?slot=07\"", "1", expires), relay,
       "invalid relay lease"},
      {lease("\"https://relay.example:8443/?slot=\"", "1", expires), relay,
       "invalid relay lease"},
      {lease("\"https://relay.example:8443/?slot\"", "1", expires), relay,
       "unexpected relay origin"},
      {lease("\"http://relay.example:8443/?slot=0\"", "1", expires), relay,
       "unexpected relay origin"},
      {lease("\"https://other.example:8443/?slot=0\"", "1", expires), relay,
       "unexpected relay origin"},
      {lease("\"https://relay.example:8444/?slot=0\"", "1", expires), relay,
       "unexpected relay origin"},
      {lease("\"https://relay.example:8443//?slot=0\"", "1", expires), relay,
       "unexpected relay origin"},
      {lease(slot0, "1", at(NOW + 120)), relay, ""},
      {lease(slot0, "1", at(NOW + 121)), relay, "invalid relay lease"},
      {lease(slot0, "1", at(NOW)), relay, "invalid relay lease"},
      {lease(slot0, "1", at(NOW - 1)), relay, "invalid relay lease"},
      {lease(slot0, "1", "-5"), relay, "invalid relay lease"},
      {lease(slot0, "1", at(NOW + 60) + ".0"), relay, "invalid relay lease"},
      {lease(slot0, "1", "\"" + expires + "\""), relay, "invalid relay lease"},
      {lease(slot0, "1.0", expires), relay, "invalid relay lease"},
      {lease(slot0, "\"1\"", expires), relay, "invalid relay lease"},
      {lease(slot0, "2", expires), relay, "invalid relay lease"},
      {lease(slot0, "-1", expires), relay, "invalid relay lease"},
      {"{\"relay\":" + slot0 + ",\"expires\":" + expires + "}", relay, "invalid relay lease"},
      {"{\"relay\":" + slot0 + ",\"version\":1}", relay, "invalid relay lease"},
      {"{\"version\":1,\"expires\":" + expires + "}", relay, "missing relay"},
      {lease("7", "1", expires), relay, "missing relay"},
      {"[" + slot0 + "]", relay, "missing relay"},
      {"\"relay\"", relay, "missing relay"},
      // Origin is judged before the rest of the lease.
      {lease("\"https://other.example/?slot=9\"", "2", "0"), relay, "unexpected relay origin"},
  };
  for (const Case& c : cases) {
    auto line = check_lease(c.answer, c.relay_arg, NOW);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // on a refused lease.
      EXPECT_TRUE(line.ok()) << c.answer << " -> " << line.error().text();
    } else {
      expect_error(line, c.error);
    }
  }
}

TEST(RelayLease, AnswerNotJsonGivesPositionedError) {
  // Empty, truncated, trailing and misspelled input all give a Json-kind error rather than a lease
  // error.
  for (const std::string answer : {"", "{\"relay\":", "{} x", "{\n\"relay\" 1}", "nul"}) {
    auto line = check_lease(answer, "https://r.example", NOW);
    ASSERT_FALSE(line.ok()) << answer;
    EXPECT_EQ(line.error().kind(), ErrorKind::Json) << answer;
  }
  auto line = check_lease("{\n\"relay\" 1}", "https://r.example", NOW);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().line(), 2u);
}

TEST(RelayLease, ByteOrderMarkIsNotJson) {
  const std::string answer =
      "\xEF\xBB\xBF" + lease("\"https://r.example/?slot=1\"", "1", at(NOW + 1));
  expect_error(check_lease(answer, "https://r.example", NOW), "expected value at line 1 column 1");
  EXPECT_TRUE(check_lease(answer.substr(3), "https://r.example", NOW).ok());
}

// ---- the child ----

// A shell child that swallows its input, prints `answer` and exits with
// `status`.
process::Child spawn_child(const std::string& answer, int status) {
  // With sh -c, "sh" becomes $0, the answer $1 and the status $2. cat reads all of stdin so the
  // writer never sees the pipe closed early, and printf '%s' adds no newline.
  const std::vector<std::string> args = {"-c", "cat >/dev/null; printf '%s' \"$1\"; exit $2",
                                         "sh", answer, std::to_string(status)};
  auto child = process::spawn("sh", args);
  EXPECT_TRUE(child.ok());
  // On a spawn failure an empty Child is returned, so the test fails through the EXPECT rather
  // than crashing.
  return child.ok() ? std::move(child).take() : process::Child();
}

class RelayEnrollment : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a closed pipe returns EPIPE instead of ending the test
  // process; TearDown restores the previous handler.
  void SetUp() override { previous_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, previous_); }

  const std::string relay_ = "https://relay.example/";
  const Bytes body_ = Bytes(100000, 'b');  // more than a pipe holds at once

 private:
  void (*previous_)(int) = nullptr;
};

std::string valid_answer() {
  // Expires 60 seconds after the real clock, inside the 120-second window.
  return lease("\"https://relay.example/?slot=3\"", "1", at(unix_now() + 60));
}

TEST_F(RelayEnrollment, PrintsTheCheckedLease) {
  const std::string answer = valid_answer();
  process::Child child = spawn_child(answer, 0);
  ::testing::internal::CaptureStdout();
  Status status = check_enrollment(child, body_, relay_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_TRUE(child.reaped());
  // Recomputed with a fresh clock; the printed line is that lease plus a newline.
  auto expected = check_lease(answer, relay_, unix_now());
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(printed, *expected + "\n");
}

TEST_F(RelayEnrollment, AnswerAtCapacityIsChecked) {
  std::string answer = valid_answer();
  // The pad field goes before the final brace, and the 'p's are then inserted between its two
  // quotes, two characters before the end. The fill count is the capacity minus the current size,
  // so the answer lands on ENROLL_RESPONSE_CAPACITY exactly.
  answer.insert(answer.size() - 1, ",\"pad\":\"\"");
  answer.insert(answer.size() - 2, ENROLL_RESPONSE_CAPACITY - answer.size(), 'p');
  ASSERT_EQ(answer.size(), ENROLL_RESPONSE_CAPACITY);
  process::Child child = spawn_child(answer, 0);
  ::testing::internal::CaptureStdout();
  Status status = check_enrollment(child, body_, relay_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status.ok()) << status.error().text();
  child.kill_and_reap();
}

TEST_F(RelayEnrollment, AnswerOverCapacityEvenWithSuccess) {
  process::Child child = spawn_child(std::string(ENROLL_RESPONSE_CAPACITY + 1, ' '), 0);
  expect_error(check_enrollment(child, body_, relay_), "coordinator response capacity");
  EXPECT_FALSE(child.reaped());  // not waited for: left to the caller
  child.kill_and_reap();
}

TEST_F(RelayEnrollment, UnsuccessfulCurlWhateverItWrote) {
  // Exit status 22 with a valid lease is still refused, and the child has been reaped.
  process::Child child = spawn_child(valid_answer(), 22);
  expect_error(check_enrollment(child, body_, relay_), "relay enrollment refused or unavailable");
  EXPECT_TRUE(child.reaped());
}

TEST_F(RelayEnrollment, LeaseRefusalAfterSuccessfulCurl) {
  // Exit status 0 but a slot and expiry the lease check refuses.
  process::Child child = spawn_child(lease("\"https://relay.example/?slot=9\"", "1", "0"), 0);
  expect_error(check_enrollment(child, body_, relay_), "invalid relay lease");
  child.kill_and_reap();
}

TEST_F(RelayEnrollment, MissingPipes) {
  // A default Child has no pipes, so the missing stdin is reported first.
  process::Child no_input;
  expect_error(check_enrollment(no_input, body_, relay_), "curl stdin");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The read end stays open, so the write end has a live reader.
  File reader(fds[0]);
  process::Child no_output;
  no_output.input().reset(fds[1]);
  expect_error(check_enrollment(no_output, Bytes{'x'}, relay_), "curl stdout");
  // The input pipe is closed even though stdout was the missing one.
  EXPECT_FALSE(no_output.input().is_open());
}

TEST_F(RelayEnrollment, WriteFailureIsTheSystemErrorAndClosesThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  process::Child child;
  child.input().reset(fds[1]);
  Status status = check_enrollment(child, body_, relay_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Os);
  EXPECT_EQ(status.error().os_code(), EPIPE);
  EXPECT_FALSE(child.input().is_open());
}

}  // namespace
}  // namespace pt::relay
