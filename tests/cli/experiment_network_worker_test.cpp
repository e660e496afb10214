#include "cli/experiment_network_worker.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "cli/blocking_socket.h"
#include "thread/receiver_fixture.h"

namespace pt::cli {
namespace {

using testing::ReceiverFile;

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
}  // namespace pt::cli
