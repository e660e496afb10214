#include "net/limited_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "net/socket_client.h"

// gcc announces AddressSanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define PT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PT_ADDRESS_SANITIZER 1
#endif
#endif

namespace pt::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using pt::testing::connect_loopback;
using pt::testing::eventually;
using pt::testing::read_until_closed;
using pt::testing::ReadEnd;
using pt::testing::send_text;

// A listener on 127.0.0.1:0 whose admitted connections are read until they
// fail; each failure text is kept.
class ListenerTest : public ::testing::Test {
 protected:
  void start(std::size_t slots, std::chrono::milliseconds lifetime) {
    auto built = build_service_runtime();
    ASSERT_TRUE(built) << built.error().text();
    runtime_ = std::move(built).take();
    auto acceptor = bind_listener(runtime_->io_context(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(acceptor) << acceptor.error().text();
    listener_ = std::make_unique<LimitedListener>(std::move(acceptor).take(), slots, lifetime);
    auto address = listener_->local_address();
    ASSERT_TRUE(address) << address.error().text();
    port_ = address->port();
    asio::co_spawn(runtime_->executor(), accept_loop(), asio::detached);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      LifetimeStream stream = co_await listener_->accept();
      const auto executor = stream.executor();
      asio::co_spawn(executor, read_until_failure(std::move(stream)), asio::detached);
    }
  }
  asio::awaitable<void> read_until_failure(LifetimeStream stream) {
    std::uint8_t buffer[256];
    for (;;) {
      auto n = co_await stream.read_some(buffer);
      if (!n || *n == 0) {
        std::lock_guard lock(mutex_);
        failures_.push_back(n ? "end of stream" : n.error().text());
        co_return;
      }
    }
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  std::unique_ptr<ServiceRuntime> runtime_;
  std::unique_ptr<LimitedListener> listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

TEST_F(ListenerTest, AFullListenerClosesTheNewcomerAndSlotsComeBackAtTheDeadline) {
  start(2, 1500ms);
  const auto accepted = std::chrono::steady_clock::now();
  File first = connect_loopback(port_);
  File second = connect_loopback(port_);
  ASSERT_TRUE(eventually([&] { return listener_->free_slots() == 0; }));

  File third = connect_loopback(port_);
  const auto refused = read_until_closed(third, 2s);
  EXPECT_EQ(refused.end, ReadEnd::closed);
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - accepted, 1000ms) << "closed at once";

  // The idle ones are closed by the server at their deadline, not before.
  for (File* idle : {&first, &second}) {
    const auto outcome = read_until_closed(*idle, 5s);
    EXPECT_EQ(outcome.end, ReadEnd::closed);
    EXPECT_TRUE(outcome.bytes.empty());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - accepted, 1500ms);
  ASSERT_TRUE(eventually([&] { return failures().size() == 2; }));
  EXPECT_EQ(failures(), (std::vector<std::string>{"connection lifetime", "connection lifetime"}));

  // Both slots are back: two new connections are admitted.
  ASSERT_TRUE(eventually([&] { return listener_->free_slots() == 2; }));
  File again = connect_loopback(port_);
  File again_too = connect_loopback(port_);
  EXPECT_TRUE(eventually([&] { return listener_->free_slots() == 0; }));
}

// Refusing costs an accept, a close and a yield: a burst of newcomers to a
// full listener is closed without the accept-error pause between them.
TEST_F(ListenerTest, ABurstOfRefusedConnectionsIsNotPaused) {
  start(1, 10s);
  File holder = connect_loopback(port_);
  ASSERT_TRUE(eventually([&] { return listener_->free_slots() == 0; }));
  const auto began = std::chrono::steady_clock::now();
  constexpr int BURST = 20;
  std::vector<File> refused;
  for (int i = 0; i < BURST; ++i) refused.push_back(connect_loopback(port_));
  for (const File& fd : refused) EXPECT_EQ(read_until_closed(fd, 3s).end, ReadEnd::closed);
  // With a 100 ms pause per newcomer the burst would take 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1800ms);
  EXPECT_EQ(listener_->free_slots(), 0u);
}

TEST_F(ListenerTest, AClientThatClosesGivesItsSlotBack) {
  start(1, 10s);
  {
    File client = connect_loopback(port_);
    send_text(client, "some bytes");
    ASSERT_TRUE(eventually([&] { return listener_->free_slots() == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return listener_->free_slots() == 1; }));
  EXPECT_EQ(failures(), std::vector<std::string>{"end of stream"});
}

// The highest descriptor number open in this process.
int highest_open_fd() {
  int highest = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return highest;
}

// An accept that fails (here: no descriptor is left for the new socket)
// neither ends the listener nor turns the client away: it is retried after
// a pause and admits the client once descriptors are free again.
TEST_F(ListenerTest, AFailedAcceptIsRetriedUntilItSucceeds) {
#if defined(PT_ADDRESS_SANITIZER)
  // The sanitizers' own checks open descriptors (a pipe to probe memory),
  // which this test takes away.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers use too";
#endif
  start(4, 10s);
  File client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.is_open());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int highest = highest_open_fd();
  ASSERT_GE(highest, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<File> fillers;
  for (int fd; (fd = ::fcntl(client.get(), F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.emplace_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected =
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int connect_errno = errno;
  // A few failed accepts while nothing is free.
  std::this_thread::sleep_for(400ms);
  const std::size_t free_while_full = listener_->free_slots();
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0) << std::strerror(connect_errno);
  EXPECT_EQ(free_while_full, 4u);

  EXPECT_TRUE(eventually([&] { return listener_->free_slots() == 3; }));
  EXPECT_EQ(read_until_closed(client, 300ms).end, ReadEnd::timed_out);
  EXPECT_TRUE(failures().empty());
}

// After the deadline read, write and flush fail with the lifetime error while
// a half-close still succeeds.
TEST(LifetimeStream, AfterTheDeadlineOnlyShutdownSucceeds) {
  auto runtime = build_service_runtime();
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto acceptor = bind_listener((*runtime)->io_context(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(acceptor) << acceptor.error().text();
  LimitedListener listener(std::move(acceptor).take(), 4, 100ms);
  const std::uint16_t port = listener.local_address()->port();
  File client = connect_loopback(port);
  send_text(client, "x");

  struct Outcome {
    Status read_before;
    Status read_after;
    Status write_after;
    Status flush_after;
    Status shutdown_after;
  };
  auto to_status = [](const Result<std::size_t>& r) -> Status {
    if (!r) return r.error();
    return {};
  };
  const Outcome outcome = (*runtime)->block_on([&]() -> asio::awaitable<Outcome> {
    LifetimeStream stream = co_await listener.accept();
    std::uint8_t byte[1];
    Outcome o;
    o.read_before = to_status(co_await stream.read_some(byte));
    asio::steady_timer wait(co_await asio::this_coro::executor, 150ms);
    co_await wait.async_wait(asio::use_awaitable);
    o.read_after = to_status(co_await stream.read_some(byte));
    o.write_after = to_status(co_await stream.write_some(as_bytes("y")));
    o.flush_after = stream.flush();
    o.shutdown_after = stream.shutdown();
    co_return o;
  }());
  EXPECT_TRUE(outcome.read_before);
  for (const Status* failed : {&outcome.read_after, &outcome.write_after, &outcome.flush_after}) {
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(failed->error().text(), "connection lifetime");
  }
  EXPECT_TRUE(outcome.shutdown_after);
  // The half-close reached the client: it reads the end of the stream.
  EXPECT_EQ(read_until_closed(client, 2s).end, ReadEnd::closed);
}

TEST(BindListener, ASecondBindOfTheSameAddressGivesTheSystemText) {
  asio::io_context io;
  auto first = bind_listener(io, {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(first) << first.error().text();
  auto second = bind_listener(io, first->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Address already in use");
}

}  // namespace
}  // namespace pt::net
