/*
 * Tests the member's ingress end to end. SetUp builds a two-person Thread in a scratch directory,
 * takes the administrator's outgoing message as the request body, and creates the service runtime
 * and the shared ingress state. serve then runs the ingress on a loopback listener. Each test
 * posts over HTTP/1.1 (a connection per request) or HTTP/2, then checks statuses, bodies and the
 * member's event count. Some tests hold or exhaust the worker slot in the shared state to reach
 * the 429 path, and one keeps the blocking thread busy so a job outlives its connection.
 */
#include "net/ingress.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "net/http_clients.h"
#include "net/thread_builder.h"

namespace pt::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pt::testing::http1_post;
using pt::testing::http2_posts;
using pt::testing::Participant;

// The exact bodies sent for a held slot, a failed action and an oversized body; the tests compare
// them byte for byte.
const std::string BUSY = R"({"error":"busy"})";
const std::string REFUSED = R"({"error":"refused"})";
const std::string TOO_LARGE = "Failed to buffer the request body: length limit exceeded";

// An administrator and a member of one Thread; the member's ingress serves
// on 127.0.0.1 in this process. `packet` is a message of the administrator
// waiting for the member.
class IngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builder_.emplace(scratch_, 2);
    ASSERT_TRUE(builder_->ok()) << builder_->error();
    // The outbox's first batch entry is the wire packet posted to the member; the whole outbox is
    // kept so confirm can later accept the member's receipt.
    const Json outbox = builder_->act(admin(), "send", R"("hello member")");
    ASSERT_TRUE(builder_->ok()) << builder_->error();
    outbox_ = outbox;
    packet_ = outbox["batch"][0].dump();
    auto runtime = build_service_runtime();
    ASSERT_TRUE(runtime) << runtime.error().text();
    runtime_ = std::move(runtime).take();
    // The state ties the member's directory to this Thread and administrator; run_ingress shares
    // it, and tests read its worker_slot directly.
    state_ = make_ingress_state(member().dir, builder_->thread, builder_->administrator);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // Serves the member's ingress with `lifetime` per connection.
  void serve(std::chrono::milliseconds lifetime = CONNECTION_LIFETIME) {
    auto acceptor = bind_listener(runtime_->io_context(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(acceptor) << acceptor.error().text();
    // Binding port 0 lets the system choose a free port, which is read back into port_ for the
    // clients.
    listener_.emplace(std::move(acceptor).take(), CONNECTION_SLOTS, lifetime);
    port_ = listener_->local_address()->port();
    // Detached on the runtime; TearDown's shutdown is what stops it.
    asio::co_spawn(runtime_->executor(), run_ingress(*runtime_, *listener_, state_),
                   asio::detached);
  }

  const Participant& admin() { return builder_->people[0]; }
  const Participant& member() { return builder_->people[1]; }
  // Runs a member "read" through the builder; the event count shows whether a posted message was
  // applied.
  std::size_t member_events() {
    return builder_->act(member(), "read")["events"].size();
  }

  pt::testing::TempDir scratch_;
  std::optional<pt::testing::ThreadBuilder> builder_;
  Json outbox_;
  std::string packet_;
  std::unique_ptr<ServiceRuntime> runtime_;
  std::shared_ptr<const IngressState> state_;
  std::optional<LimitedListener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(IngressTest, AMessageIsAppliedAndAnsweredWithItsReceiptOnBothVersions) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const auto first = http1_post(port_, "/message", packet_);
  ASSERT_EQ(first.status, 200) << first.head << first.body;
  EXPECT_NE(first.head.find("Content-Type: application/json"), std::string::npos);
  const Json answer = Json::parse(first.body);
  EXPECT_EQ(answer["committed"], true);
  EXPECT_EQ(builder_->find(answer["receipt"]["recipient"]), &member());
  EXPECT_EQ(member_events(), 1u);

  // The sender accepts the receipt; a repeat over HTTP/2 is answered again.
  builder_->confirm(admin(), outbox_, answer);
  EXPECT_TRUE(builder_->ok()) << builder_->error();
  // The repeat is answered 200 again, but the event count staying at 1 shows the message is not
  // applied twice.
  const auto again = http2_posts(port_, {{"/message", packet_}});
  ASSERT_EQ(again[0].status, 200);
  EXPECT_EQ(again[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse(again[0].body)["committed"], true);
  EXPECT_EQ(member_events(), 1u);
}

TEST_F(IngressTest, FailedActionsAreRefusedWithoutTheirText) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const std::string commit_body =
      Json{{"change", outbox_["change"]}, {"wire", outbox_["batch"][0]}}.dump();
  // Each case fails inside the action: an empty body, non-JSON, a commit body sent to /message, a
  // message packet sent to /commit, and an empty object. Only REFUSED comes back, never the
  // error's text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/message", ""},
      {"/message", "not json"},
      {"/message", commit_body},
      {"/commit", packet_},
      {"/commit", "{}"},
  };
  for (const auto& [path, body] : cases) {
    const auto reply = http1_post(port_, path, body);
    EXPECT_EQ(reply.status, 400) << path << " " << body;
    EXPECT_EQ(reply.body, REFUSED);
  }
  for (const auto& request : cases) {
    const auto reply = http2_posts(port_, {request});
    EXPECT_EQ(reply[0].status, 400) << request.first << " " << request.second;
    EXPECT_EQ(reply[0].body, REFUSED);
  }
  EXPECT_EQ(member_events(), 0u);
}

// The body is read whole before the slot is tried: over the limit is 413
// whether or not the slot is free; at the limit it finds the slot held (429)
// or reaches the action (refused: not a message).
TEST_F(IngressTest, TheBodyLimitComesBeforeTheWorkerSlot) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const std::string at_limit(INGRESS_BODY_LIMIT, ' ');
  const std::string over_limit(INGRESS_BODY_LIMIT + 1, ' ');
  {
    // While this permit is held, any request that passes the body limit finds the slot taken and
    // gets 429.
    std::optional<Permit> held = state_->worker_slot->try_acquire();
    ASSERT_TRUE(held);
    auto reply = http1_post(port_, "/message", at_limit);
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body, BUSY);
    reply = http1_post(port_, "/commit", over_limit);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, TOO_LARGE);
    // Both outcomes arrive over one HTTP/2 connection, one per stream.
    const auto h2 = http2_posts(port_, {{"/message", packet_}, {"/commit", over_limit}});
    EXPECT_EQ(h2[0].status, 429);
    EXPECT_EQ(h2[0].body, BUSY);
    EXPECT_EQ(h2[1].status, 413);
    EXPECT_EQ(h2[1].body, TOO_LARGE);
  }
  // The permit was released at the end of the block, so a body of spaces at the limit reaches the
  // action and is refused as not a message.
  const auto reply = http1_post(port_, "/message", at_limit);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, REFUSED);
  EXPECT_EQ(http1_post(port_, "/message", packet_).status, 200);
}

// The blocking thread is kept busy, so the ingress job waits behind it while
// holding the slot; the connection reaches its lifetime without an answer.
// The job still runs, its message is applied, and the slot comes back only
// when it has ended.
TEST_F(IngressTest, AJobThatOutlivesItsConnectionIsAppliedAndThenFreesTheSlot) {
  ASSERT_NO_FATAL_FAILURE(serve(400ms));
  std::atomic<bool> gate_open{false};
  std::atomic<bool> gate_running{false};
  // Occupies the blocking thread until gate_open is set. The test waits for gate_running first, so
  // the ingress job queues behind the gate while holding the slot.
  auto gate = [&]() -> asio::awaitable<void> {
    (void)co_await runtime_->run_blocking([&] {
      gate_running = true;
      while (!gate_open) std::this_thread::sleep_for(1ms);
      return 0;
    });
  };
  asio::co_spawn(runtime_->executor(), gate(), asio::detached);
  ASSERT_TRUE(pt::testing::eventually([&] { return gate_running.load(); }));

  // The 400 ms lifetime closes the connection before the job can run, so no status comes back; the
  // 5 s only bounds the client's read.
  const auto lost = http1_post(port_, "/message", packet_, 5s);
  EXPECT_EQ(lost.status, 0) << "no answer after the lifetime";
  // The waiting job still holds the slot, so the next request gets 429.
  EXPECT_EQ(state_->worker_slot->available(), 0u);
  EXPECT_EQ(http1_post(port_, "/message", packet_).status, 429);

  gate_open = true;
  // Once the gate opens, the job runs, applies the message and then returns the slot.
  ASSERT_TRUE(pt::testing::eventually([&] { return state_->worker_slot->available() == 1; }));
  EXPECT_EQ(member_events(), 1u);
  EXPECT_EQ(http1_post(port_, "/message", packet_).status, 200);
}

// A successful answer becomes 200 with its text, an error result becomes 400 with REFUSED (its
// text dropped), and a failed job becomes 500.
TEST(IngressAnswer, JobOutcomesMapToStatuses) {
  using Answer = json::AnswerText;
  using Outcome = JobResult<Result<Answer>>;
  const HttpAnswer ok = ingress_answer(Outcome(Result<Answer>(Answer{R"({"recorded":true})"})));
  EXPECT_EQ(ok, (HttpAnswer{200, "application/json", R"({"recorded":true})", {}}));
  const HttpAnswer refused = ingress_answer(Outcome(Result<Answer>(Error::other("state busy: x"))));
  EXPECT_EQ(refused, (HttpAnswer{400, "application/json", REFUSED, {}}));
  const HttpAnswer failed = ingress_answer(Outcome(Err{Error::other("job panicked")}));
  EXPECT_EQ(failed, (HttpAnswer{500, "application/json", R"({"error":"worker failure"})", {}}));
}

}  // namespace
}  // namespace pt::net
