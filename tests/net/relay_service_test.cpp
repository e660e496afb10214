// The relay serve and deliver loops over endpoints on an in-memory relay, with
// real Threads on disk: a pass of the deliverer against the members' serve
// loops, the failure table of one target, the serving side's allow-list,
// connection limit and worker slot, and the ends of both loops; and the
// deliver loop alone over crafted outboxes, its group actions scripted.
#include "net/relay_service.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "net/scripted_outbox.h"
#include "net/socket_client.h"
#include "net/thread_builder.h"
#include "p2p/memory_link.h"

namespace pt::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pt::testing::Participant;

constexpr std::string_view CLOSED_UNANSWERED = "connection closed by peer with code 0: handler ended";

struct Keys {
  Bytes32 seed{};
  p2p::EndpointId id;
};

Keys keys_of(std::uint8_t n) {
  Keys k;
  k.seed.fill(n);
  k.id = p2p::EndpointId{crypto::ed25519_public(k.seed).take()};
  return k;
}

// Starts `task` on the runtime's workers; the future gives its value.
template <class T>
std::future<T> spawn(net::ServiceRuntime& runtime, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(
      runtime.executor(),
      [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(t));
      }(std::move(task), promise),
      asio::detached);
  return future;
}

asio::awaitable<int> closing(p2p::Endpoint endpoint) {
  co_await endpoint.close();
  co_return 0;
}

Bytes32 identity_of(const Participant& p) {
  Bytes32 out{};
  const Bytes bytes = *hex_decode(p.identity);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A Thread of `members` participants, each with a serving and a delivering
// endpoint on one in-memory relay; the runtime is the services' own.
class RelayLoopTest : public ::testing::Test {
 protected:
  void build(std::size_t members) {
    builder_.emplace(scratch_, members);
    ASSERT_TRUE(builder_->ok()) << builder_->error();
    ASSERT_NO_FATAL_FAILURE(start());
    for (std::size_t i = 0; i < builder_->people.size(); ++i) add_peer(builder_->people[i]);
  }

  // The runtime and the relay alone, for loops that act through a script.
  void start() {
    auto runtime = net::build_service_runtime();
    ASSERT_TRUE(runtime) << runtime.error().text();
    runtime_ = std::move(runtime).take();
    relay_ = p2p::testing::MemoryRelay::create(runtime_->executor());
  }

  void TearDown() override {
    if (!runtime_) return;
    for (p2p::Endpoint& e : opened_) runtime_->block_on(closing(e));
    for (auto& served : serving_) served.wait_for(10s);
    runtime_->shutdown();
  }

  void add_peer(const Participant& p) { add_peer(identity_of(p)); }
  void add_peer(const Bytes32& identity) {
    const std::uint8_t n = static_cast<std::uint8_t>(2 * peers_.size() + 1);
    peers_.push_back(RelayPeer{identity, keys_of(n).id, keys_of(n + 1).id});
  }
  Keys transport_keys(std::size_t i) { return keys_of(static_cast<std::uint8_t>(2 * i + 1)); }
  Keys sender_keys(std::size_t i) { return keys_of(static_cast<std::uint8_t>(2 * i + 2)); }

  // The endpoint of `keys`, made on first use: a second link for one id
  // would take the first one's packets.
  p2p::Endpoint open(const Keys& keys, bool online = true) {
    for (const p2p::Endpoint& e : opened_) {
      if (e.id() == keys.id) return e;
    }
    p2p::EndpointSettings settings{keys.seed, to_bytes(PRIVATE_THREAD_ALPN), PRIVATE_THREAD_WINDOW,
                                   nullptr};
    auto endpoint = p2p::Endpoint::open(runtime_->executor(), settings, relay_->link(keys.id, online)).take();
    opened_.push_back(endpoint);
    return endpoint;
  }

  RelayContext context(std::size_t i, std::string mode) {
    const Participant& p = builder_->people[i];
    return RelayContext{std::move(mode), peers_, p.dir, builder_->thread, builder_->administrator, nullptr, {}};
  }

  // The serve loop of participant `i` on its serving endpoint.
  std::shared_ptr<ServeState> serve(std::size_t i, std::chrono::milliseconds limit = 5000ms) {
    auto state = make_serve_state(context(i, "serve"));
    state->connection_timeout = limit;
    p2p::Endpoint endpoint = open(transport_keys(i));
    serving_.push_back(spawn(*runtime_, serve_loop(*runtime_, endpoint, state)));
    return state;
  }

  Result<Json> pass(std::size_t i) {
    RelayContext c = context(i, "deliver");
    return runtime_->block_on(deliver_pass(open(sender_keys(i)), c));
  }

  // One request from `from` straight to participant `to`'s serving endpoint.
  Result<Bytes> send(const p2p::Endpoint& from, std::size_t to, Request request) {
    return runtime_->block_on(send_thread_request(from, transport_keys(to).id, std::move(request)));
  }
  std::future<Result<Bytes>> send_later(const p2p::Endpoint& from, std::size_t to, Request request) {
    return spawn(*runtime_, send_thread_request(from, transport_keys(to).id, std::move(request)));
  }

  // Keeps the single blocking thread busy until open_gate().
  void close_gate() {
    gate_open_ = false;
    gate_running_ = false;
    auto gate = [this]() -> asio::awaitable<void> {
      (void)co_await runtime_->run_blocking([this] {
        gate_running_ = true;
        while (!gate_open_) std::this_thread::sleep_for(1ms);
        return 0;
      });
    };
    asio::co_spawn(runtime_->executor(), gate(), asio::detached);
    ASSERT_TRUE(pt::testing::eventually([&] { return gate_running_.load(); }));
  }
  void open_gate() { gate_open_ = true; }

  Json act(std::size_t i, std::string_view action, std::string_view input = "") {
    Json answer = builder_->act(builder_->people[i], action, input);
    EXPECT_TRUE(builder_->ok()) << builder_->error();
    return answer;
  }
  std::size_t events(std::size_t i) { return act(i, "read")["events"].size(); }
  Json recipient(std::size_t i) { return json::bytes32_value(identity_of(builder_->people[i])); }

  pt::testing::TempDir scratch_;
  std::optional<pt::testing::ThreadBuilder> builder_;
  std::unique_ptr<net::ServiceRuntime> runtime_;
  std::shared_ptr<p2p::testing::MemoryRelay> relay_;
  std::vector<RelayPeer> peers_;
  std::vector<p2p::Endpoint> opened_;
  std::vector<std::future<Status>> serving_;
  std::atomic<bool> gate_open_{true};
  std::atomic<bool> gate_running_{false};
};

// The administrator adds a member: the commit reaches the two members
// through their serve loops, the Welcome cannot go over the relay, so the
// batch stays pending until the newcomer has joined by hand and its receipt
// is recorded; the next pass skips every recorded receipt and acknowledges.
// Then messages go both ways through the relay.
TEST_F(RelayLoopTest, APassDeliversCommitsAndMessagesAndAcknowledgesOnlyWhenEveryTargetSucceeded) {
  ASSERT_NO_FATAL_FAILURE(build(3));
  const Participant newcomer = builder_->make_identity(scratch_, "newcomer");
  const Json added = builder_->add_pending(newcomer);
  ASSERT_TRUE(builder_->ok()) << builder_->error();
  add_peer(builder_->people[3]);
  serve(1);
  serve(2);

  auto first = pass(0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->dump(), Json({{"complete", false},
                                 {"failures", {{{"error", "Welcome must be imported locally"},
                                                {"recipient", recipient(3)}}}}})
                               .dump());
  Json outbox = act(0, "outbox");
  ASSERT_EQ(outbox["delivered"].size(), 2u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_NE(std::find(outbox["delivered"].begin(), outbox["delivered"].end(), recipient(i)),
              outbox["delivered"].end());
  }
  EXPECT_EQ(act(1, "read")["members"].size(), 4u);

  const Json joined = act(3, "join", added["welcome"].dump());
  builder_->confirm(builder_->people[0], outbox, joined);
  ASSERT_TRUE(builder_->ok()) << builder_->error();
  auto second = pass(0);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->dump(), R"({"complete":true,"failures":[]})");
  EXPECT_TRUE(act(0, "outbox")["targets"].empty());

  // A member's message to the others, all serving now.
  serve(0);
  serve(3);
  act(2, "send", R"("through the relay")");
  auto third = pass(2);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->dump(), R"({"complete":true,"failures":[]})");
  for (std::size_t i : {0u, 1u, 3u}) {
    const Json read = act(i, "read");
    ASSERT_EQ(read["events"].size(), 1u) << i;
    EXPECT_EQ(read["events"][0]["payload"], json::bytes_value(as_bytes(std::string_view("through the relay"))));
  }

  // Nothing pending: no connection, the same report.
  auto idle = pass(2);
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_EQ(idle->dump(), R"({"complete":true,"failures":[]})");
}

// Every failure of one target, in the order its checks come; the pass goes
// on after each, lists them in target order and never acknowledges.
TEST_F(RelayLoopTest, EachTargetFailureIsReportedAndSuppressesTheAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  ASSERT_EQ(outbox["targets"].size(), 1u);
  serve(1);
  const Json member = recipient(1);
  const Json stranger = json::bytes32_value(Bytes32{7});
  struct Case {
    Json target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"recipient", "nobody"}, {"wire_index", 0}, {"kind", "message"}}, "invalid type: string"},
      {{{"recipient", stranger}, {"wire_index", 0}, {"kind", "message"}}, "missing peer"},
      {{{"recipient", member}, {"wire_index", 0}, {"kind", "welcome"}}, "Welcome must be imported locally"},
      {{{"recipient", member}, {"wire_index", 0}}, "Welcome must be imported locally"},
      {{{"recipient", member}, {"wire_index", -1}, {"kind", "message"}}, "packet index"},
      {{{"recipient", member}, {"wire_index", 1.5}, {"kind", "message"}}, "packet index"},
      {{{"recipient", member}, {"kind", "commit"}}, "packet index"},
      // A null packet: the member's action refuses it and nothing comes back.
      {{{"recipient", member}, {"wire_index", 9}, {"kind", "message"}}, std::string(CLOSED_UNANSWERED)},
      // A message sent as a commit: refused the same way.
      {{{"recipient", member}, {"wire_index", 0}, {"kind", "commit"}}, std::string(CLOSED_UNANSWERED)},
  };
  p2p::Endpoint deliverer = open(sender_keys(0));
  const RelayContext c = context(0, "deliver");
  for (const Case& k : cases) {
    const Status done = runtime_->block_on(deliver_over_relay(deliverer, c, outbox, k.target));
    ASSERT_FALSE(done.ok()) << k.target.dump();
    EXPECT_TRUE(done.error().text().starts_with(k.error)) << k.target.dump() << ": " << done.error().text();
  }
  EXPECT_EQ(events(1), 0u);

  // A good target beside a bad one: delivered and recorded, no "ack".
  const Json good = outbox["targets"][0];
  Json mixed = outbox;
  mixed["targets"] = Json::array({cases[1].target, good});
  const Status delivered = runtime_->block_on(deliver_over_relay(deliverer, c, mixed, good));
  EXPECT_TRUE(delivered.ok()) << delivered.error().text();
  EXPECT_EQ(events(1), 1u);
  EXPECT_EQ(act(0, "outbox")["delivered"], Json::array({member}));
  EXPECT_EQ(act(0, "outbox")["batch"], outbox["batch"]);
}

// Serving endpoints for a scripted pass: every request that reaches one of
// them is answered with the next reply (an empty answer once none is left)
// and recorded as its action word, a blank and its payload.
struct ScriptedPeers {
  std::mutex mutex;
  std::vector<std::string> replies;
  std::size_t answered = 0;
  std::vector<std::string> posted;

  void reset(const std::vector<std::string>& next) {
    std::lock_guard lock(mutex);
    replies = next;
    answered = 0;
    posted.clear();
  }
  std::string answer(const Request& request) {
    std::lock_guard lock(mutex);
    posted.push_back(std::string(request_action_text(request.action)) + " " + request.payload);
    const std::size_t n = answered++;
    return n < replies.size() ? replies[n] : std::string();
  }
};

// Serves `endpoint` one connection at a time until it closes.
asio::awaitable<Status> answer_requests(p2p::Endpoint endpoint, std::vector<p2p::EndpointId> allowed,
                                        std::shared_ptr<ScriptedPeers> peers) {
  RequestHandler handler = [peers](Request request) -> asio::awaitable<Result<Bytes>> {
    co_return to_bytes(peers->answer(request));
  };
  for (;;) {
    std::optional<p2p::Incoming> incoming = co_await endpoint.accept();
    if (!incoming) co_return Status{};
    auto accepting = incoming->accept();
    auto connection = co_await std::move(accepting);
    if (!connection) continue;
    auto serving = serve_thread_request(std::move(*connection), allowed, handler);
    (void)co_await std::move(serving);
  }
}

// The loop alone, over outboxes that no Thread gives: the failures that end
// the pass, each with its text and before any "ack"; which targets are sent,
// skipped or failed (listed in target order with their recipient as it
// stood); "ack" only after a pass without failures and for a batch that is
// not empty; and `complete` from the fresh outbox.
TEST_F(RelayLoopTest, CraftedOutboxes) {
  ASSERT_NO_FATAL_FAILURE(start());
  using namespace pt::testing::crafted;
  using pt::testing::filled;
  add_peer(filled(1));
  add_peer(filled(2));
  const Json one = json::bytes32_value(filled(1));
  const Json two = json::bytes32_value(filled(2));
  const Json three = json::bytes32_value(filled(3));  // no peer
  auto scripted = std::make_shared<ScriptedPeers>();
  for (std::size_t i : {0u, 1u}) {
    serving_.push_back(spawn(*runtime_, answer_requests(open(transport_keys(i)), {sender_keys(0).id}, scripted)));
  }
  const p2p::Endpoint deliverer = open(sender_keys(0));
  const RelayContext context{"deliver", peers_, "D", "T", "A", nullptr, {}};

  auto target = [](const Json& recipient, const Json& kind, const Json& index) {
    return Json{{"kind", kind}, {"recipient", recipient}, {"wire_index", index}};
  };
  auto report = [](bool complete, Json failures) {
    return Json{{"complete", complete}, {"failures", std::move(failures)}}.dump();
  };
  const std::string receipt = R"({"receipt":{"wire_hash":4}})";
  const std::string confirmation = R"(delivered {"batch_hash":[9],"receipt":{"wire_hash":4}})";
  const Json message_to_one = target(one, "message", 0);
  const std::string ack = "ack [[5,6]]";
  const std::string fresh_outbox = "outbox ";

  const std::vector<pt::testing::ScriptedOutbox> cases = {
      {.name = "the first outbox fails", .outbox = std::string("state busy: x"), .result = "state busy: x"},
      {.name = "no targets", .outbox = without(outbox(Json::array()), "targets"), .result = "targets"},
      {.name = "targets not an array", .outbox = outbox(Json::object()), .result = "targets"},
      {.name = "an outbox that is no object", .outbox = Json::array({1}), .result = "targets"},
      {.name = "no receipts", .outbox = without(outbox(Json::array({message_to_one})), "delivered"), .result = "receipts"},
      {.name = "receipts not an array", .outbox = with(outbox(Json::array({message_to_one})), "delivered", "x"),
       .result = "receipts"},
      // The receipts are looked at per target: no target, no check.
      {.name = "no receipts and no target", .outbox = without(outbox(Json::array()), "delivered"),
       .result = report(true, Json::array()), .acted = {ack, fresh_outbox}},
      {.name = "no batch", .outbox = without(outbox(Json::array()), "batch"), .result = "batch"},
      // The packet of a batch that is no array is null; the batch is looked
      // at after the targets.
      {.name = "batch not an array", .outbox = with(outbox(Json::array({message_to_one})), "batch", Json::object()),
       .replies = {receipt}, .result = "batch", .acted = {confirmation}, .posted = {"receive null"}},
      {.name = "a failed target: neither the batch nor ack",
       .outbox = without(outbox(Json::array({target(three, "message", 0)})), "batch"),
       .result = report(false, Json::array({failure(three, "missing peer")})), .acted = {fresh_outbox}},
      {.name = "an empty batch is not acknowledged", .outbox = outbox(Json::array(), Json::array()),
       .result = report(true, Json::array()), .acted = {fresh_outbox}},
      {.name = "every target delivered",
       .outbox = with(outbox({message_to_one, target(two, "commit", 0)}), "change", Json{{"revision", 2}}),
       .replies = {receipt, receipt}, .result = report(true, Json::array()),
       .acted = {confirmation, confirmation, ack, fresh_outbox},
       .posted = {"receive [5,6]", R"(commit {"change":{"revision":2},"wire":[5,6]})"}},
      // Skipped by JSON equality; the same bytes in another JSON form are
      // no match. A packet past the batch is null.
      {.name = "recorded receipts are skipped",
       .outbox = with(outbox({message_to_one, target("not a key", "message", 0), target(two, "message", 1)}),
                      "delivered", Json::array({"not a key", one, hex_encode(filled(2))})),
       .replies = {receipt}, .result = report(true, Json::array()),
       .acted = {confirmation, ack, fresh_outbox}, .posted = {"receive null"}},
      // An empty answer is no JSON; an answer without a receipt is recorded
      // with a null one, for "delivered" to judge.
      {.name = "target failures in target order",
       .outbox = outbox({target(three, "message", 0), target(one, "welcome", 0), "no target",
                         target(one, "message", -1), message_to_one, target(two, "message", 0)}),
       .replies = {"", R"({"other":1})"},
       .result = report(false, {failure(three, "missing peer"),
                                failure(one, "Welcome must be imported locally"),
                                failure(nullptr, "invalid type: null, expected an array of length 32 at line 1 column 4"), failure(one, "packet index"),
                                failure(one, "syntax error while parsing value - unexpected end of input; "
                                              "expected '[', '{', or a literal at line 1 column 0")}),
       .acted = {R"(delivered {"batch_hash":[9],"receipt":null})", fresh_outbox},
       .posted = {"receive [5,6]", "receive [5,6]"}},
      {.name = "delivered refuses the confirmation", .outbox = outbox(Json::array({message_to_one})), .replies = {receipt},
       .result = report(false, Json::array({failure(one, "not recorded")})), .acted = {confirmation, fresh_outbox},
       .posted = {"receive [5,6]"}, .delivered_failure = "not recorded"},
      {.name = "the ack fails", .outbox = outbox(Json::array()), .result = "ack refused", .acted = {ack},
       .ack_failure = "ack refused"},
      {.name = "the second outbox fails", .outbox = outbox(Json::array()), .result = "state busy: x",
       .acted = {ack, fresh_outbox}, .fresh = std::string("state busy: x")},
      {.name = "the fresh outbox has the next batch", .outbox = outbox(Json::array({message_to_one})), .replies = {receipt},
       .result = report(false, Json::array()), .acted = {confirmation, ack, fresh_outbox},
       .posted = {"receive [5,6]"}, .fresh = Json{{"batch", Json::array({Json::array({1})})}}},
      {.name = "a fresh outbox without a batch", .outbox = outbox(Json::array()),
       .result = report(false, Json::array()), .acted = {ack, fresh_outbox}, .fresh = Json::object()},
  };
  for (const pt::testing::ScriptedOutbox& c : cases) {
    SCOPED_TRACE(c.name);
    scripted->reset(c.replies);
    std::vector<std::string> acted;
    auto outcome = runtime_->block_on(deliver_pass(deliverer, context, pt::testing::scripted_actions(c, acted)));
    EXPECT_EQ(outcome ? outcome->dump() : outcome.error().text(), c.result);
    EXPECT_EQ(acted, c.acted);
    std::lock_guard lock(scripted->mutex);
    EXPECT_EQ(scripted->posted, c.posted);
  }
}

// A serving side that answers without a receipt, or with one that is not
// JSON: the target fails with the "delivered" action's or the reader's text.
TEST_F(RelayLoopTest, AnAnswerWithoutAValidReceiptFailsTheTarget) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  p2p::Endpoint server = open(transport_keys(1));
  p2p::Endpoint deliverer = open(sender_keys(0));
  const std::vector<p2p::EndpointId> allowed = {sender_keys(0).id};
  const RelayContext c = context(0, "deliver");
  for (const std::string answer : {"{}", "not json", ""}) {
    auto serve_one = [](p2p::Endpoint server, std::vector<p2p::EndpointId> allowed,
                        std::string answer) -> asio::awaitable<Status> {
      auto incoming = co_await server.accept();
      if (!incoming) co_return Error::other("no connection");
      auto connection = co_await incoming->accept();
      if (!connection) co_return connection.error();
      RequestHandler handler = [answer](Request) -> asio::awaitable<Result<Bytes>> {
        co_return to_bytes(answer);
      };
      co_return co_await serve_thread_request(*connection, allowed, std::move(handler));
    };
    auto served = spawn(*runtime_, serve_one(server, allowed, answer));
    const Status done = runtime_->block_on(deliver_over_relay(deliverer, c, outbox, outbox["targets"][0]));
    ASSERT_FALSE(done.ok()) << answer;
    EXPECT_NE(done.error().text(), CLOSED_UNANSWERED) << answer;
    EXPECT_TRUE(served.get().ok()) << answer;
  }
  EXPECT_TRUE(act(0, "outbox")["delivered"].empty());
}

// Only the members' sender endpoints may call: a member's serving endpoint,
// or an endpoint nobody configured, gets no answer.
TEST_F(RelayLoopTest, OnlySenderEndpointsAreServed) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  serve(1);
  const Request request{RequestAction::receive, json::compact(outbox["batch"][0])};
  for (const Keys& caller : {transport_keys(0), keys_of(200)}) {
    const auto answer = send(open(caller), 1, request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), CLOSED_UNANSWERED);
  }
  EXPECT_EQ(events(1), 0u);
  const auto answer = send(open(sender_keys(0)), 1, request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(json::parse_value(as_text(*answer))->at("committed"), true);
  EXPECT_EQ(events(1), 1u);
}

// Four connections that never open a stream hold the four tasks; a fifth is
// refused before its handshake, well within the time limit. Once one of the
// four has ended and left the set, a connection is admitted again.
TEST_F(RelayLoopTest, AFifthConnectionIsRefusedWhileFourAreHandled) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  serve(1, 60'000ms);
  p2p::Endpoint deliverer = open(sender_keys(0));
  std::vector<p2p::Connection> held;
  for (std::size_t n = 0; n < MAX_CONNECTION_TASKS; ++n) {
    auto connection = runtime_->block_on(deliverer.connect(transport_keys(1).id));
    ASSERT_TRUE(connection.ok()) << connection.error().text();
    held.push_back(*connection);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto refused = send(deliverer, 1, Request{RequestAction::receive, json::compact(outbox["batch"][0])});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - started, PRIVATE_THREAD_TIMEOUT);
  EXPECT_EQ(events(1), 0u);

  held.front().close(0, "done");
  ASSERT_TRUE(pt::testing::eventually(
      [&] { return send(deliverer, 1, Request{RequestAction::receive, json::compact(outbox["batch"][0])}).ok(); },
      30s));
  EXPECT_EQ(events(1), 1u);
}

// While one request's action holds the worker slot (waiting behind a busy
// blocking thread), a second request finds it taken and gets no answer; the
// first then completes with its receipt.
TEST_F(RelayLoopTest, ASecondRequestWhileTheSlotIsHeldIsBusyAndUnanswered) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  auto state = serve(1, 60'000ms);
  ASSERT_NO_FATAL_FAILURE(close_gate());
  const Request request{RequestAction::receive, json::compact(outbox["batch"][0])};
  auto first = send_later(open(sender_keys(0)), 1, request);
  ASSERT_TRUE(pt::testing::eventually([&] { return state->worker_slot->available() == 0; }));

  const auto second = send(open(sender_keys(0)), 1, request);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), CLOSED_UNANSWERED);
  // The handler itself: "busy", the slot untouched.
  const auto busy = runtime_->block_on(handle_relay_request(*runtime_, state, request));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "busy");

  open_gate();
  const auto answer = first.get();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(json::parse_value(as_text(*answer))->at("committed"), true);
  EXPECT_EQ(events(1), 1u);
}

// The action waits behind a busy blocking thread past the connection's time
// limit: the peer gets no answer, but the action still runs and saves, and
// the slot comes back only when it has ended.
TEST_F(RelayLoopTest, AnActionThatOutlivesItsConnectionCompletesAndThenFreesTheSlot) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  auto state = serve(1, 500ms);
  ASSERT_NO_FATAL_FAILURE(close_gate());
  const Request request{RequestAction::receive, json::compact(outbox["batch"][0])};
  p2p::Endpoint deliverer = open(sender_keys(0));
  const auto lost = send(deliverer, 1, request);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(state->worker_slot->available(), 0u);

  open_gate();
  ASSERT_TRUE(pt::testing::eventually([&] { return state->worker_slot->available() == 1; }));
  EXPECT_EQ(events(1), 1u);
  const auto answer = send(deliverer, 1, request);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(json::parse_value(as_text(*answer))->at("committed"), true);
}

// A commit request runs "commit" and a message request "receive", each with
// its payload as the action's input; the answer is compact JSON.
TEST_F(RelayLoopTest, TheRequestActionChoosesTheGroupAction) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  auto state = make_serve_state(context(1, "serve"));
  const Json packet = outbox["batch"][0];
  const auto as_commit = runtime_->block_on(
      handle_relay_request(*runtime_, state, Request{RequestAction::commit, json::compact(packet)}));
  EXPECT_FALSE(as_commit.ok());
  EXPECT_EQ(events(1), 0u);
  const auto as_message = runtime_->block_on(
      handle_relay_request(*runtime_, state, Request{RequestAction::receive, json::compact(packet)}));
  ASSERT_TRUE(as_message.ok()) << as_message.error().text();
  const std::string text(as_text(*as_message));
  EXPECT_EQ(text, json::compact(*json::parse_value(text)));
  EXPECT_EQ(events(1), 1u);
  EXPECT_EQ(state->worker_slot->available(), 1u);
}

// An endpoint that never gets online: neither loop starts.
TEST_F(RelayLoopTest, WithoutTheRelayBothModesFailAfterTheOnlineWait) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  act(0, "send", R"("hello")");
  const std::vector<RelayContext> contexts = {context(0, "serve"), context(0, "deliver")};
  std::vector<std::future<Status>> runs;
  for (std::uint8_t n = 0; n < contexts.size(); ++n) {
    runs.push_back(spawn(*runtime_, run_relay(*runtime_, open(keys_of(150 + n), false), contexts[n])));
  }
  for (auto& run : runs) {
    const Status status = run.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "deadline has elapsed");
  }
  EXPECT_EQ(act(0, "outbox")["batch"].size(), 1u);
}

// Closing the endpoint ends the serve loop: a connection task waiting for
// its action is aborted rather than waited for.
TEST_F(RelayLoopTest, TheServeLoopEndsWhenItsEndpointClosesAndAbortsItsTasks) {
  ASSERT_NO_FATAL_FAILURE(build(2));
  const Json outbox = act(0, "send", R"("hello")");
  auto state = make_serve_state(context(1, "serve"));
  state->connection_timeout = 60s;
  p2p::Endpoint endpoint = open(transport_keys(1));
  auto loop = spawn(*runtime_, serve_loop(*runtime_, endpoint, state));
  ASSERT_NO_FATAL_FAILURE(close_gate());
  auto request = send_later(open(sender_keys(0)), 1, Request{RequestAction::receive, json::compact(outbox["batch"][0])});
  ASSERT_TRUE(pt::testing::eventually([&] { return state->worker_slot->available() == 0; }));

  runtime_->block_on(closing(endpoint));
  ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(loop.get().ok());
  EXPECT_FALSE(request.get().ok());
  open_gate();
  ASSERT_TRUE(pt::testing::eventually([&] { return state->worker_slot->available() == 1; }));
  EXPECT_EQ(events(1), 1u);
}

}  // namespace
}  // namespace pt::relay
