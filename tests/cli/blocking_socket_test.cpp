/*
 * Tests the blocking socket helpers over connected AF_UNIX socket pairs and over a loopback TCP
 * listener. It covers exact and bounded receives, a send to a closed peer, and the client's
 * receive time-out and accepted connection.
 */
#include "cli/blocking_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace pt {
namespace {

struct SocketPair {
  File left;
  File right;
};

SocketPair socket_pair() {
  int fds[2] = {-1, -1};
  // EXPECT rather than ASSERT because the function returns a value; if socketpair fails, both
  // Files wrap -1 and the callers' sends fail.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {File(fds[0]), File(fds[1])};
}

TEST(BlockingSocket, BoundedReceives) {
  {
    SocketPair pair = socket_pair();
    ASSERT_TRUE(send_all(pair.left.get(), to_bytes("abc")).ok());
    // Closing the writing end gives the reader an end of stream instead of a blocking wait.
    pair.left.reset();
    // Three bytes are available and four are asked for, so the receive must fail rather than
    // return a short buffer.
    auto short_read = receive_exact(pair.right.get(), 4);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().text(), "unexpected end of stream");
  }
  // An empty reply and one exactly at the limit both succeed; "NOT" is three bytes against a limit
  // of two, so it is refused.
  for (const auto& [sent, limit, expected] :
       {std::tuple<std::string, std::size_t, std::string>{"", 2, ""},
        {"OK", 2, "OK"},
        {"NOT", 2, "reply too long"}}) {
    SocketPair pair = socket_pair();
    ASSERT_TRUE(send_all(pair.left.get(), to_bytes(sent)).ok());
    pair.left.reset();
    auto reply = receive_to_end(pair.right.get(), limit);
    // Folds success and failure into one string, so each row checks either the reply text or the
    // error text.
    EXPECT_EQ(reply ? std::string(as_text(*reply)) : reply.error().text(), expected) << sent;
  }
}

TEST(BlockingSocket, SendToAClosedPeerIsAnErrorNotASignal) {
  // SIGPIPE is at its default here: a raised one would end the test binary.
  SocketPair pair = socket_pair();
  // With the peer closed, send_all must return EPIPE as an error instead of raising SIGPIPE.
  pair.right.reset();
  Status sent = send_all(pair.left.get(), to_bytes("lost"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().os_code(), EPIPE);
}

TEST(BlockingSocket, LoopbackListenerAndClient) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_NE(listener->port, 0);
  // The 3 is the receive time-out in seconds, read back through SO_RCVTIMEO below.
  auto client = connect_loopback(listener->port, 3);
  ASSERT_TRUE(client.ok()) << client.error().text();
  timeval timeout{};
  socklen_t length = sizeof timeout;
  ASSERT_EQ(::getsockopt(client->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
  EXPECT_EQ(timeout.tv_sec, 3);
  auto accepted = accept_connection(listener->socket.get());
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  // A loopback listener accepts an IPv4 connection.
  EXPECT_EQ(accepted->family, AF_INET);
  ASSERT_TRUE(send_all(accepted->connection.get(), to_bytes("NO")).ok());
  auto reply = receive_exact(client->get(), 2);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(as_text(*reply), "NO");
}

}  // namespace
}  // namespace pt
