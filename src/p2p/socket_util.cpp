#include "p2p/socket_util.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>

namespace pt::p2p {
namespace {

Result<int> new_descriptor(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return Error::last_os();
  return fd;
}

}  // namespace

Error asio_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error::other(ec.message());
}

Result<tcp::socket> open_socket(const boost::asio::any_io_executor& executor,
                                const tcp& protocol) {
  PT_ASSIGN_OR_RETURN(const int fd, new_descriptor(protocol.family()));
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return asio_error(ec);
  }
  return socket;
}

Result<tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                const tcp::endpoint& where) {
  PT_ASSIGN_OR_RETURN(const int fd, new_descriptor(where.protocol().family()));
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(where.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return asio_error(ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return asio_error(ec);
  return acceptor;
}

boost::asio::awaitable<Result<tcp::socket>> accept_next(tcp::acceptor& acceptor) {
  using boost::asio::experimental::as_tuple;
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                             as_tuple(boost::asio::use_awaitable));
    if (ec) co_return asio_error(ec);
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Another waiter took it, or the client gave up already.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        continue;
      }
      co_return Error::last_os();
    }
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code assign_ec;
    socket.assign(acceptor.local_endpoint().protocol(), fd, assign_ec);
    if (assign_ec) {
      ::close(fd);
      co_return asio_error(assign_ec);
    }
    co_return socket;
  }
}

void tune_link_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  const int idle = 20;
  const int interval = 5;
  const int count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace pt::p2p
