/*
 * Tests deliver_outbox, which posts each pending outbox target to its peer by running curl from
 * PATH, checks the receipt each peer returns, records the recipients that confirm, and
 * acknowledges the batch once no target remains. FakeCurl places a recording shell script named
 * curl first on PATH, so each call's arguments, body and process id can be inspected, and its
 * output and exit status set before the call. DeliveryTest builds a real Thread with one pending
 * message for two members; DeliveryLoop drives deliver_outbox through scripted actions instead.
 * The remaining tests cover peer configuration limits, URL rules and how curl_arguments joins a
 * URL.
 */
#include "net/delivery.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "net/scripted_outbox.h"
#include "net/thread_builder.h"

namespace pt::delivery {
namespace {

using Json = nlohmann::json;
using pt::testing::Participant;
using pt::testing::ScriptedOutbox;
using pt::testing::filled;
using pt::testing::TempDir;

// The error text for a peer list that fails the identity or URL rules, as opposed to the capacity
// limits checked before them.
constexpr std::string_view PEER_REFUSED = "duplicate identity or unsupported peer URL";

// A missing file gives an empty string, because the failed stream yields no characters; calls()
// relies on this before the first call.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  // Truncating the file means a later reply for the same call number replaces the earlier one
  // instead of appending to it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A `curl` first on PATH that records each call (call N: its pid in pid.N,
// args.N, one argument a line, and body.N, its standard input), answers
// with reply.N when present and exits with status.N (0 when absent). A call
// whose pause.N exists sleeps without end after its answer.
class FakeCurl {
 public:
  // The script numbers calls through a shared count file. It records its pid before anything else,
  // and it prints the reply before pausing, so output is already on the pipe. Because it uses
  // exec, the sleeping process keeps the recorded pid, which the kill test depends on.
  FakeCurl() {
    const std::string script = bin_.file("curl");
    write_file(script,
               "#!/bin/sh\n"
               "d=\"$FAKE_CURL_DIR\"\n"
               "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
               "echo $n > \"$d/count\"\n"
               "echo $$ > \"$d/pid.$n\"\n"
               "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
               "cat > \"$d/body.$n\"\n"
               "[ -f \"$d/reply.$n\" ] && cat \"$d/reply.$n\"\n"
               "[ -f \"$d/pause.$n\" ] && exec sleep 1000\n"
               "exit $(cat \"$d/status.$n\" 2>/dev/null || echo 0)\n");
    ::chmod(script.c_str(), 0755);
    // getenv can return null when PATH is unset; the saved value then becomes empty and is
    // restored as such.
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_CURL_DIR", calls_.path().c_str(), 1);
    // A curl that ends before reading its input must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Only PATH is restored. FAKE_CURL_DIR and the ignored SIGPIPE stay as the constructor set them
  // until the next FakeCurl overwrites them.
  ~FakeCurl() { ::setenv("PATH", saved_path_.c_str(), 1); }

  int calls() const {
    const std::string count = read_file(calls_.file("count"));
    // The count file holds the number followed by a newline; stoi reads past it, so "2\n" gives 2.
    return count.empty() ? 0 : std::stoi(count);
  }
  std::vector<std::string> args(int call) const {
    std::vector<std::string> lines;
    std::string all = read_file(calls_.file("args." + std::to_string(call)));
    // The script writes each argument followed by a newline, so every find succeeds. An argument
    // that itself contains a newline comes back as two entries.
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  std::string body(int call) const { return read_file(calls_.file("body." + std::to_string(call))); }
  std::string pid(int call) const { return read_file(calls_.file("pid." + std::to_string(call))); }
  // A status file is written only for non-zero statuses, because the script exits with 0 when the
  // file is absent.
  void reply(int call, const std::string& text, int status = 0) {
    write_file(calls_.file("reply." + std::to_string(call)), text);
    if (status != 0) write_file(calls_.file("status." + std::to_string(call)), std::to_string(status));
  }
  // Only the file's existence matters; the script then sleeps after printing its reply.
  void pause(int call) { write_file(calls_.file("pause." + std::to_string(call)), ""); }
  // Another PATH for the coming calls.
  void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

 private:
  TempDir bin_;
  TempDir calls_;
  std::string saved_path_;
};

// An administrator and two members; the administrator's message waits for
// both. Targets are in ascending key order: `first` and `second`.
class DeliveryTest : public ::testing::Test {
 protected:
  // ThreadBuilder creates three people, index 0 being the administrator. The administrator's send
  // leaves one packet in the batch and one target per member.
  void SetUp() override {
    builder_.emplace(scratch_, 3);
    ASSERT_TRUE(builder_->ok()) << builder_->error();
    outbox_ = builder_->act(admin(), "send", R"("hello both")");
    ASSERT_TRUE(builder_->ok()) << builder_->error();
    ASSERT_EQ(outbox_["targets"].size(), 2u);
    // first_ and second_ are resolved from the targets' order, so tests that number curl replies 1
    // and 2 follow the order in which deliver_outbox visits targets.
    first_ = builder_->find(outbox_["targets"][0]["recipient"]);
    second_ = builder_->find(outbox_["targets"][1]["recipient"]);
    ASSERT_TRUE(first_ && second_);
  }

  const Participant& admin() { return builder_->people[0]; }
  // The identity hex becomes the JSON byte form used for recipients in peer configurations,
  // receipts and failures.
  Json key(const Participant& p) { return json::bytes_value(*hex_decode(p.identity)); }
  std::string peers(std::vector<std::pair<const Participant*, std::string>> list) {
    Json array = Json::array();
    for (const auto& [who, url] : list) array.push_back({{"identity", key(*who)}, {"url", url}});
    return array.dump();
  }
  std::string both_peers() {
    // The second peer is plain http on loopback with a port, the one http form the URL rules
    // accept; it exercises the "=http" protocol option.
    return peers({{first_, "https://first.example/"}, {second_, "http://127.0.0.1:9"}});
  }
  // The member's genuine answer to the pending packet.
  std::string receive_at(const Participant& who) {
    // Runs the member's real receive action on the pending packet, so the reply carries a genuine
    // signed receipt for that member.
    return builder_->act(who, "receive", outbox_["batch"][0].dump()).dump();
  }
  Result<Json> deliver(const std::string& config) {
    // Uses the administrator's real state directory and Thread, so delivered recipients and
    // acknowledgements persist between calls within one test.
    return deliver_outbox(admin().dir, builder_->thread, builder_->administrator, as_bytes(config));
  }
  Json failure(const Participant& who, const std::string& text) {
    return Json{{"error", text}, {"recipient", key(who)}};
  }

  TempDir scratch_;
  std::optional<pt::testing::ThreadBuilder> builder_;
  Json outbox_;
  const Participant* first_ = nullptr;
  const Participant* second_ = nullptr;
  FakeCurl curl_;
};

TEST_F(DeliveryTest, EveryTargetConfirmedAcknowledgesTheBatch) {
  curl_.reply(1, receive_at(*first_));
  curl_.reply(2, receive_at(*second_));
  auto report = deliver(both_peers());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->dump(),
            R"({"batch_delivered":true,"complete":true,"failures":[],"queued_messages":0})");
  // One curl call per target, in target order.
  ASSERT_EQ(curl_.calls(), 2);
  const std::vector<std::string> expected = {
      "-q", "--silent", "--fail", "--noproxy", "*", "--proto", "=https", "--max-time", "5",
      "--connect-timeout", "2", "--max-filesize", "32768", "--request", "POST", "--header",
      "Content-Type: application/json", "--data-binary", "@-", "--globoff", "--url",
      "https://first.example/message"};
  EXPECT_EQ(curl_.args(1), expected);
  // Index 6 is the value after "--proto" (counting "-q" as 0), which follows the URL's scheme, so
  // the http peer gets "=http".
  EXPECT_EQ(curl_.args(2).at(6), "=http");
  EXPECT_EQ(curl_.args(2).back(), "http://127.0.0.1:9/message");
  // The body sent through "--data-binary @-" is the batch packet's JSON, read by the script from
  // standard input.
  EXPECT_EQ(curl_.body(1), outbox_["batch"][0].dump());
  EXPECT_EQ(builder_->act(admin(), "outbox")["batch"], Json::array());
}

TEST_F(DeliveryTest, FailedTargetsAreReportedAndTheNextRunSendsOnlyToThem) {
  struct Case {
    std::string reply;
    int status;
    std::string error;
  };
  // Parsed so that one field can be altered below while the rest of the genuine receipt stays the
  // same.
  const Json first_answer = Json::parse(receive_at(*first_));
  const std::string second_answer = receive_at(*second_);
  Json mismatched = first_answer;
  mismatched["receipt"]["wire_hash"] = json::bytes_value(Bytes(32, 7));
  // Each case makes the first target fail in a different way. The failing ways are: a curl exit
  // status of 22 despite a valid reply, output that is not JSON, a reply without a receipt, an
  // array, the second member's receipt, and a receipt whose wire hash does not match.
  const std::vector<Case> cases = {
      {first_answer.dump(), 22, "delivery failed or deadline expired"},
      {"not json", 0,
       "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
      {R"({"committed":true})", 0, "wrong receipt recipient"},
      {"[]", 0, "wrong receipt recipient"},
      {second_answer, 0, "wrong receipt recipient"},
      {mismatched.dump(), 0, "delivery receipt mismatch"},
  };
  int call = 0;
  for (const Case& c : cases) {
    curl_.reply(++call, c.reply, c.status);
    // The second target fails with exit status 7 on every run. Each run therefore makes exactly
    // two curl calls, and the running counter keeps the reply numbers in step with them.
    curl_.reply(++call, "", 7);  // the second target fails throughout
    auto report = deliver(both_peers());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ((*report)["failures"],
              Json::array({failure(*first_, c.error),
                           failure(*second_, "delivery failed or deadline expired")}))
        << c.reply;
    EXPECT_EQ((*report)["batch_delivered"], false);
    EXPECT_EQ((*report)["complete"], false);
    // queued_messages stays 0 because nothing new was queued after the batch; failures alone leave
    // batch_delivered and complete false.
    EXPECT_EQ((*report)["queued_messages"], 0);
  }
  // None of the failing runs recorded a recipient, so the next run still sends to both targets.
  EXPECT_EQ(builder_->act(admin(), "outbox")["delivered"], Json::array());
  // The first succeeds: recorded, but the batch waits for the second.
  curl_.reply(++call, first_answer.dump());
  curl_.reply(++call, "", 7);
  auto report = deliver(both_peers());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)["failures"],
            Json::array({failure(*second_, "delivery failed or deadline expired")}));
  // The first member is recorded as delivered even though the batch is not yet acknowledged.
  EXPECT_EQ(builder_->act(admin(), "outbox")["delivered"], Json::array({key(*first_)}));
  // The next run sends to the second only and acknowledges.
  curl_.reply(++call, second_answer);
  report = deliver(both_peers());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)["batch_delivered"], true);
  // Only one reply was prepared for this run, and the call count equals the counter. This shows
  // the already-recorded first member was not posted to again.
  EXPECT_EQ(curl_.calls(), call);
  EXPECT_EQ(curl_.args(call).back(), "http://127.0.0.1:9/message");
}

TEST_F(DeliveryTest, TheReplyBound) {
  // A reply of exactly 32,768 bytes is read; one more byte is refused.
  std::string reply = receive_at(*first_);
  // Spaces after the receipt still parse as JSON, which pads the reply to exactly the capacity
  // without altering its meaning.
  reply.resize(RECEIPT_RESPONSE_CAPACITY, ' ');
  curl_.reply(1, reply);
  // One byte over the capacity is refused for the second target, while the first target's reply of
  // exactly the capacity is accepted.
  curl_.reply(2, reply + " ");
  auto report = deliver(both_peers());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)["failures"],
            Json::array({failure(*second_, "receipt response capacity")}));
  EXPECT_EQ(builder_->act(admin(), "outbox")["delivered"], Json::array({key(*first_)}));
}

// A target that fails while its curl still runs has that child killed and
// reaped before the next target.
TEST_F(DeliveryTest, ARunningCurlIsKilledWhenItsTargetFails) {
  // The reply is 100 bytes over the capacity, and the call then sleeps for 1000 seconds. Finishing
  // within 30 seconds shows the reader stopped at the bound and did not wait for the child to
  // exit.
  curl_.reply(1, std::string(RECEIPT_RESPONSE_CAPACITY + 100, ' '));
  curl_.pause(1);
  curl_.reply(2, receive_at(*second_));
  const auto began = std::chrono::steady_clock::now();
  auto report = deliver(both_peers());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ((*report)["failures"], Json::array({failure(*first_, "receipt response capacity")}));
  ASSERT_EQ(curl_.calls(), 2);
  const std::string pid = curl_.pid(1);
  ASSERT_FALSE(pid.empty());
  // Signal 0 only tests for existence; failure means the sleeping child was killed and reaped, not
  // left as a zombie.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the paused curl is still there";
}

// Without a peer, a target fails before any process is started. Both targets stay pending, so
// complete is false even though nothing was queued.
TEST_F(DeliveryTest, TargetsWithoutAPeerOrAProgram) {
  // No peers: every target fails without a curl.
  auto report = deliver("[]");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->dump(),
            Json({{"batch_delivered", false},
                  {"complete", false},
                  {"failures", Json::array({failure(*first_, "missing peer endpoint"),
                                            failure(*second_, "missing peer endpoint")})},
                  {"queued_messages", 0}})
                .dump());
  EXPECT_EQ(curl_.calls(), 0);
  // No curl on the search path: the system's text.
  TempDir empty;
  // PATH now points at an empty folder, so the curl program cannot be found. The failure text is
  // the system's message for a missing file, reported per target and not for the whole call.
  curl_.set_path(empty.path());
  report = deliver(peers({{first_, "https://first.example"}}));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)["failures"][0], failure(*first_, "No such file or directory"));
}

TEST_F(DeliveryTest, AWelcomeTargetWaitsForTheJoinReceipt) {
  // Deliver the message first, then add a member: commit and Welcome.
  curl_.reply(1, receive_at(*first_));
  curl_.reply(2, receive_at(*second_));
  // The first delivery acknowledges the original batch, so the add below produces a new batch with
  // a commit and a Welcome.
  ASSERT_TRUE(deliver(both_peers()));
  pt::testing::ThreadBuilder& b = *builder_;
  const std::size_t before = b.people.size();
  // The builder's own add carries everything through the actions; here the
  // batch must stay pending, so the newcomer is added by hand.
  TempDir extra;
  // The newcomer gets an identity and a key package. It then consents to an invitation made with
  // the administrator's wrapping key, and this consent goes into the add action.
  auto init = identity_command("init", extra.file("newcomer"));
  ASSERT_TRUE(init) << init.error().text();
  Participant newcomer{extra.file("newcomer"), (*init)["identity"].get<std::string>()};
  ASSERT_TRUE(identity_command("key-package", newcomer.dir));
  auto key = load_wrapping_key(admin().dir);
  auto invitation = make_invitation(admin().dir, key->bytes(), *parse_hex32(b.thread),
                                    *parse_hex32(b.administrator), *parse_hex32(newcomer.identity));
  ASSERT_TRUE(invitation) << invitation.error().text();
  Json consented;
  {
    auto opened = open_identity(newcomer.dir);
    ASSERT_TRUE(opened) << opened.error().text();
    auto signed_consent = consent_to_invitation(opened->identity.agent, *parse_hex32(b.thread),
                                                *parse_hex32(b.administrator),
                                                std::move(invitation).take());
    ASSERT_TRUE(signed_consent) << signed_consent.error().text();
    consented = signed_consent->to_value();
  }
  auto package = identity_command("key-package", newcomer.dir);
  const Json added = b.act(admin(), "add",
                           Json{{"invitation", consented},
                                {"package", json::bytes_value(*hex_decode(
                                                (*package)["key_package"].get<std::string>()))}}
                               .dump());
  ASSERT_TRUE(b.ok()) << b.error();
  b.people.push_back(newcomer);
  ASSERT_EQ(b.people.size(), before + 1);

  // The body posted for a commit target holds the outbox's change and the batch's first packet;
  // each existing member's reply is its real answer to that body.
  const std::string commit = Json{{"change", added["change"]}, {"wire", added["batch"][0]}}.dump();
  const std::string config = peers({{first_, "https://first.example"},
                                    {second_, "http://127.0.0.1:9"},
                                    {&b.people.back(), "https://newcomer.example"}});
  const int before_commits = curl_.calls();
  int call = before_commits;
  // Replies are numbered in target order and only for commit targets, because the Welcome target
  // must not reach curl.
  for (const Json& target : added["targets"]) {
    if (target["kind"] == "commit") {
      curl_.reply(++call, b.act(*b.find(target["recipient"]), "commit", commit).dump());
    }
  }
  auto report = deliver(config);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)["batch_delivered"], false);
  EXPECT_EQ((*report)["failures"],
            Json::array({failure(b.people.back(),
                                 "recipient must import Welcome and return its signed receipt")}));
  // Two commit replies were prepared, one for each existing member. The first of them was posted
  // to the "/commit" path with the commit body.
  EXPECT_EQ(call, before_commits + 2);
  EXPECT_EQ(curl_.args(before_commits + 1).back(), "https://first.example/commit");
  EXPECT_EQ(curl_.body(before_commits + 1), commit);

  // The newcomer joins; its receipt recorded, the next run sends nothing
  // and acknowledges.
  const Json joined = b.act(b.people.back(), "join", added["welcome"].dump());
  // The administrator confirms the newcomer's join with the join receipt. This records the Welcome
  // target, so the next run needs no curl call.
  b.confirm(admin(), added, joined);
  ASSERT_TRUE(b.ok()) << b.error();
  report = deliver(config);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ((*report)["batch_delivered"], true);
  EXPECT_EQ((*report)["complete"], true);
  EXPECT_EQ(curl_.calls(), call);
}

TEST_F(DeliveryTest, AnIdleThreadIsAcknowledgedWithoutACurl) {
  curl_.reply(1, receive_at(*first_));
  curl_.reply(2, receive_at(*second_));
  // After this first delivery, the batch is acknowledged and no target is left.
  ASSERT_TRUE(deliver(both_peers()));
  // An empty peer list does no harm when there is no target: the idle outbox is acknowledged again
  // and curl is never started.
  auto report = deliver("[]");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->dump(),
            R"({"batch_delivered":true,"complete":true,"failures":[],"queued_messages":0})");
  EXPECT_EQ(curl_.calls(), 2);
}

TEST_F(DeliveryTest, WholeCallFailures) {
  // The configuration is refused before the Thread is looked at.
  std::string padded = "[]";
  // Padding "[]" with spaces up to PEER_CONFIG_CAPACITY is accepted. A single byte more is refused
  // for size alone, even though it is only whitespace.
  padded.resize(PEER_CONFIG_CAPACITY, ' ');
  EXPECT_TRUE(deliver(padded));
  EXPECT_EQ(deliver(padded + " ").error().text(), "peer configuration capacity");
  EXPECT_EQ(deliver(std::string(PEER_CONFIG_CAPACITY + 1, 'x')).error().text(),
            "peer configuration capacity");
  // The texts below come from the configuration parser; they show that each peer must be a
  // sequence element with exactly the fields identity and url.
  EXPECT_EQ(deliver("{}").error().text(), "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(deliver(R"([{"identity":[],"url":"x","port":1}])").error().text().substr(0, 24),
            "invalid length 0, expect");
  const Json bytes = json::bytes_value(filled(1));
  EXPECT_EQ(deliver(Json::array({{{"identity", bytes}, {"url", "https://x"}, {"port", 1}}}).dump())
                .error().text(),
            "unknown field `port`, expected `identity` or `url` at line 1 column 85");
  // A peer given as a two-element array of identity and URL is also accepted.
  EXPECT_TRUE(deliver(Json::array({Json::array({bytes, "https://x"})}).dump()));

  // 128 peers are read; 129 are refused before any URL rule.
  Json many = Json::array();
  for (int i = 0; i < 129; ++i) {
    // Each identity differs in its first byte, so all 129 are distinct and only the count or URL
    // rules can refuse them.
    Bytes id(32, 0);
    id[0] = static_cast<std::uint8_t>(i);
    many.push_back({{"identity", json::bytes_value(id)}, {"url", "not checked yet"}});
  }
  EXPECT_EQ(deliver(many.dump()).error().text(), "peer capacity");
  many.erase(many.begin());
  // With 128 peers left, the count passes and the invalid URLs are refused.
  EXPECT_EQ(deliver(many.dump()).error().text(), PEER_REFUSED);
  for (Json& peer : many) peer["url"] = "https://ok.example";
  EXPECT_TRUE(deliver(many.dump()));

  // A wrong Thread: the outbox's own text.
  EXPECT_EQ(deliver_outbox(admin().dir, "xyz", builder_->administrator, as_bytes("[]")).error().text(),
            "expected 64 hexadecimal characters");
  EXPECT_EQ(curl_.calls(), 0);
}

// Builds outboxes by hand and runs deliver_outbox over scripted actions, so that each malformed
// field and the exact sequence of actions (delivered, ack, outbox) can be checked. Only the peers
// are real curl calls.
TEST(DeliveryLoop, CraftedOutboxes) {
  using namespace pt::testing::crafted;
  const Json one = json::bytes32_value(filled(1));
  const Json two = json::bytes32_value(filled(2));
  const Json three = json::bytes32_value(filled(3));  // no peer
  // Only identities one and two have peers: one over https, two over http on loopback.
  const std::string peers =
      Json::array({{{"identity", one}, {"url", "https://one.example/"}},
                   {{"identity", two}, {"url", "http://127.0.0.1:9"}}})
          .dump();
  // A null argument leaves that field out of the target, so tests can build targets that lack a
  // recipient, kind or packet index.
  auto target = [](const Json& recipient, const Json& kind, const Json& index) {
    Json t = Json::object();
    if (!recipient.is_null()) t["recipient"] = recipient;
    if (!kind.is_null()) t["kind"] = kind;
    if (!index.is_null()) t["wire_index"] = index;
    return t;
  };
  auto report = [](bool delivered, bool complete, Json failures, Json queued = 0) {
    return Json{{"batch_delivered", delivered}, {"complete", complete},
                {"failures", std::move(failures)}, {"queued_messages", std::move(queued)}}
        .dump();
  };
  // A minimal receipt naming `recipient` with wire hash 4, which the scripted outbox's checks
  // accept for a packet.
  auto receipt_of = [](const Json& recipient) {
    return Json{{"committed", true}, {"receipt", {{"recipient", recipient}, {"wire_hash", 4}}}}.dump();
  };
  // The action text deliver_outbox sends to record one's receipt: the batch hash followed by the
  // receipt exactly as received.
  const std::string confirmation_one =
      R"(delivered {"batch_hash":[9],"receipt":{"recipient":)" + one.dump() + R"(,"wire_hash":4}})";
  const Json message_to_one = target(one, "message", 0);
  // The ack action names the batch being acknowledged. fresh_outbox is the request for the outbox
  // again after the loop.
  const std::string ack = "ack [[5,6]]";
  const std::string fresh_outbox = "outbox ";

  const std::vector<ScriptedOutbox> cases = {
      {.name = "no targets", .outbox = without(outbox(Json::array()), "targets"),
       .result = "missing targets"},
      {.name = "targets not an array", .outbox = outbox(Json::object()),
       .result = "missing targets"},
      {.name = "no delivery state", .outbox = without(outbox(Json::array({message_to_one})), "delivered"),
       .result = "missing delivery state"},
      {.name = "delivery state not an array",
       .outbox = with(outbox(Json::array({message_to_one})), "delivered", Json::object()),
       .result = "missing delivery state"},
      // The delivery state is looked at per target: no target, no check.
      {.name = "no delivery state and no target",
       .outbox = without(outbox(Json::array()), "delivered"),
       .result = report(true, true, Json::array()),
       .acted = {ack, fresh_outbox}},
      {.name = "a recipient that is not 32 bytes",
       .outbox = outbox(Json::array({target(Json::array({1, 2}), "message", 0)})),
       .result = "invalid length 2, expected an array of length 32"},
      // Skipped by JSON equality before the recipient is read; the same
      // bytes in another JSON form are no match.
      {.name = "delivered recipients are skipped",
       .outbox = with(outbox({message_to_one, target("not a key", "message", 0),
                              target(two, "message", 0)}),
                      "delivered", Json::array({"not a key", one, hex_encode(filled(2))})),
       .replies = {receipt_of(two)},
       .result = report(true, true, Json::array()),
       .acted = {R"(delivered {"batch_hash":[9],"receipt":{"recipient":)" + two.dump() +
                     R"(,"wire_hash":4}})",
                 ack, fresh_outbox},
       .posted = {"http://127.0.0.1:9/message [5,6]"}},
      {.name = "missing kind",
       .outbox = outbox({target(one, nullptr, 0), target(two, 7, 0), target(one, Json::array(), 0)}),
       .result = report(false, false,
                        {failure(one, "missing kind"), failure(two, "missing kind"),
                         failure(one, "missing kind")}),
       .acted = {fresh_outbox}},
      // The Welcome text comes before the peer lookup, the peer before the
      // packet index.
      {.name = "welcome, peer and index in that order",
       .outbox = outbox({target(three, "welcome", nullptr),
                         target(three, "message", nullptr)}),
       .result = report(false, false,
                        {failure(three, "recipient must import Welcome and return its signed receipt"),
                         failure(three, "missing peer endpoint")}),
       .acted = {fresh_outbox}},
      {.name = "missing packet index",
       .outbox = outbox({target(one, "message", nullptr), target(one, "message", -1),
                         target(one, "commit", 0.5), target(one, "message", "0"),
                         target(one, "message", 1e3)}),
       .result = report(false, false,
                        {failure(one, "missing packet index"), failure(one, "missing packet index"),
                         failure(one, "missing packet index"), failure(one, "missing packet index"),
                         failure(one, "missing packet index")}),
       .acted = {fresh_outbox}},
      // A packet past the batch, or of a batch that is no array, is null;
      // a commit carries the outbox's change; any other kind is its path.
      {.name = "packets and bodies",
       .outbox = with(outbox({target(one, "message", 1), target(two, "commit", 0)}, Json::object()),
                      "change", Json{{"revision", 2}}),
       .replies = {receipt_of(one), receipt_of(two)},
       .result = report(false, false, {failure(one, "not recorded"), failure(two, "not recorded")}),
       .acted = {confirmation_one,
                 R"(delivered {"batch_hash":[9],"receipt":{"recipient":)" + two.dump() +
                     R"(,"wire_hash":4}})",
                 fresh_outbox},
       .posted = {"https://one.example/message null",
                  R"(http://127.0.0.1:9/commit {"change":{"revision":2},"wire":null})"},
       .delivered_failure = "not recorded"},
      {.name = "another kind is posted to its own path",
       .outbox = outbox(Json::array({target(one, "extra", 0)})),
       .replies = {receipt_of(one)},
       .result = report(true, false, Json::array(), 3),
       .acted = {confirmation_one, ack, fresh_outbox},
       .posted = {"https://one.example/extra [5,6]"},
       .fresh = Json{{"batch", Json::array({Json::array({1})})}, {"queued_messages", 3}}},
      // The receipt's recipient is compared as a JSON value: blanks do not
      // matter, another form of the same bytes does.
      {.name = "the receipt's recipient",
       .outbox = outbox({message_to_one, target(two, "message", 0), target(one, "message", 0)}),
       .replies = {" { \"receipt\" : { \"wire_hash\" : 4 , \"recipient\" : " + one.dump(1) + " } } ",
                   receipt_of(one), receipt_of(hex_encode(filled(1)))},
       .result = report(false, false,
                        {failure(two, "wrong receipt recipient"),
                         failure(one, "wrong receipt recipient")}),
       .acted = {confirmation_one, fresh_outbox},
       .posted = {"https://one.example/message [5,6]", "http://127.0.0.1:9/message [5,6]",
                  "https://one.example/message [5,6]"}},
      {.name = "a failed ack fails the call", .outbox = outbox(Json::array()),
       .result = "ack refused", .acted = {ack}, .ack_failure = "ack refused"},
      {.name = "a failed second outbox fails the call", .outbox = outbox(Json::array()),
       .result = "state busy: x", .acted = {ack, fresh_outbox},
       .fresh = std::string("state busy: x")},
      {.name = "a fresh outbox without a queue count", .outbox = outbox(Json::array()),
       .result = report(true, false, Json::array(), nullptr), .acted = {ack, fresh_outbox},
       .fresh = Json::object()},
  };
  // The peers are curl calls: a reply is what a call prints, a post its URL
  // and its body.
  for (const ScriptedOutbox& c : cases) {
    SCOPED_TRACE(c.name);
    // A new FakeCurl for each case restarts call numbering at 1, so each case's replies line up
    // with its own posts.
    FakeCurl curl;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      curl.reply(static_cast<int>(i) + 1, c.replies[i]);
    }
    std::vector<std::string> acted;
    auto outcome = deliver_outbox(pt::testing::scripted_actions(c, acted), "D", "T", "A", as_bytes(peers));
    EXPECT_EQ(outcome ? outcome->dump() : outcome.error().text(), c.result);
    EXPECT_EQ(acted, c.acted);
    std::vector<std::string> posted;
    for (int call = 1; call <= curl.calls(); ++call) {
      // The last argument is the target URL, so each post reads as "URL body".
      posted.push_back(curl.args(call).back() + " " + curl.body(call));
    }
    EXPECT_EQ(posted, c.posted);
  }
}

TEST(DeliveryPeers, URLRules) {
  auto with_url = [](const std::string& url) {
    return std::vector<Peer>{Peer{filled(1), url}};
  };
  for (const std::string& url : std::vector<std::string>{"https://member.example", "https://x", "http://127.0.0.1:8080", "http://127.0.0.1:",
        "https://member.example/" + std::string(MAX_PEER_URL_LEN - 23, 'a')}) {
    EXPECT_TRUE(peers_allowed(with_url(url))) << url;
  }
  // These are refused: plain http to any other host or without a port, any scheme not written in
  // lower case, whitespace or control characters anywhere, user info before the host, and a URL
  // one character over the maximum (23 + MAX_PEER_URL_LEN - 22).
  for (const std::string& url : std::vector<std::string>{"", "http://member.example", "http://localhost:1", "http://127.0.0.1", "http://127.0.0.1/",
        "http://127.0.0.2:1", "HTTPS://member.example", "Https://x", "ftp://x", " https://x",
        "https://a b", "https://a\tb", "https://a\nb", "https://a\fb", "https://a\rb",
        "http://127.0.0.1:1@other.example/", "https://user@member.example",
        "https://member.example/" + std::string(MAX_PEER_URL_LEN - 22, 'a')}) {
    EXPECT_FALSE(peers_allowed(with_url(url))) << url;
  }
  // Two peers with the same identity are refused even if their URLs differ, while two identities
  // may share a URL.
  EXPECT_FALSE(peers_allowed({Peer{filled(1), "https://a"}, Peer{filled(1), "https://b"}}));
  EXPECT_TRUE(peers_allowed({Peer{filled(1), "https://a"}, Peer{filled(2), "https://a"}}));
}

TEST(DeliveryPeers, TheTargetURLHasOneSlashBeforeTheKind) {
  // Any number of trailing slashes on the peer URL collapses to one before the kind is appended.
  for (const char* url : {"https://m.example", "https://m.example/", "https://m.example//"}) {
    EXPECT_EQ(curl_arguments(url, "commit").back(), "https://m.example/commit") << url;
  }
  // A base path is kept, and the kind is appended after its final slash.
  EXPECT_EQ(curl_arguments("http://127.0.0.1:1/base/", "other").back(),
            "http://127.0.0.1:1/base/other");
}

}  // namespace
}  // namespace pt::delivery
