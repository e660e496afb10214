/*
 * Tests the socket helpers. listen_tcp must give a registered, non-blocking, close-on-exec
 * listener with SO_REUSEADDR set. A failed bind must close what was opened and report the system
 * error. open_tcp_socket must give each address family in the same mode. asio_error must keep
 * errno values as Os errors and keep the text of other categories.
 */
#include "common/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace pt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The descriptors this process holds.
int open_descriptors() {
  // The count includes "." and ".." and the directory stream's own descriptor, so it is only
  // compared between two calls.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

void expect_non_blocking_close_on_exec(int fd) {
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

int int_option(int fd, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &value, &size), 0);
  return value;
}

TEST(ListenTcp, ListensNonBlockingCloseOnExecWithTheAddressReusable) {
  asio::io_context io;
  // Port 0 lets the kernel choose a free port; the backlog is 16.
  auto acceptor = listen_tcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, 16);
  ASSERT_TRUE(acceptor) << acceptor.error().text();
  const int fd = acceptor->native_handle();
  expect_non_blocking_close_on_exec(fd);
  EXPECT_EQ(int_option(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(fd, SO_ACCEPTCONN), 1);
  EXPECT_NE(acceptor->local_endpoint().port(), 0);
  // The listener is registered: a connection to it can be accepted.
  tcp::socket client(io);
  // A blocking connect on loopback completes against the listen backlog before accept is called.
  client.connect(acceptor->local_endpoint());
  tcp::socket server(io);
  boost::system::error_code ec;
  acceptor->accept(server, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ListenTcp, AFailedBindLeavesNothingOpenAndGivesTheSystemError) {
  asio::io_context io;
  auto first = listen_tcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, 16);
  ASSERT_TRUE(first) << first.error().text();
  const int before = open_descriptors();
  // Binding to the first listener's endpoint fails with EADDRINUSE even with SO_REUSEADDR, since
  // that endpoint is still listening.
  auto second = listen_tcp(io.get_executor(), first->local_endpoint(), 16);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Os);
  EXPECT_EQ(second.error().os_code(), EADDRINUSE);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(OpenTcpSocket, OpensEachFamilyNonBlockingCloseOnExec) {
  asio::io_context io;
  for (const tcp& protocol : {tcp::v4(), tcp::v6()}) {
    auto socket = open_tcp_socket(io.get_executor(), protocol);
    // A system built without IPv6 has no such family to check.
    if (!socket && protocol == tcp::v6() && socket.error().os_code() == EAFNOSUPPORT) continue;
    ASSERT_TRUE(socket) << socket.error().text();
    expect_non_blocking_close_on_exec(socket->native_handle());
    int family = -1;
    socklen_t size = sizeof family;
    // SO_DOMAIN gives the address family the socket was created with.
    ASSERT_EQ(::getsockopt(socket->native_handle(), SOL_SOCKET, SO_DOMAIN, &family, &size), 0);
    EXPECT_EQ(family, protocol.family());
  }
}

TEST(AsioError, KeepsErrnoValuesAndTheTextOfOtherCategories) {
  // connection_reset is in the system category and keeps its errno. eof is in another category, so
  // it becomes Other with that category's message.
  const Error reset = asio_error(asio::error::connection_reset);
  EXPECT_EQ(reset.kind(), ErrorKind::Os);
  EXPECT_EQ(reset.os_code(), ECONNRESET);
  EXPECT_EQ(reset, Error::os(ECONNRESET));
  const Error eof = asio_error(asio::error::eof);
  EXPECT_EQ(eof.kind(), ErrorKind::Other);
  EXPECT_EQ(eof.text(), "End of file");
}

}  // namespace
}  // namespace pt
