/*
 * Opens the relay's listening sockets and takes connections from them. Each connection is accepted
 * with accept4, so its descriptor is close-on-exec and non-blocking from the start, and is then
 * handed to an asio socket. tune_link_socket then sets an accepted link's socket for prompt small
 * writes and dead-peer detection.
 */
#include "p2p/socket_util.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>

#include "common/file.h"

namespace pt::p2p {

Result<tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                const tcp::endpoint& where) {
  return listen_tcp(executor, where, tcp::acceptor::max_listen_connections);
}

boost::asio::awaitable<Result<tcp::socket>> accept_next(tcp::acceptor& acceptor) {
  using boost::asio::experimental::as_tuple;
  // Waits for readiness and then accepts by hand. A readiness that another waiter used up, or a
  // connection the client already dropped, loops back to waiting instead of failing the accept.
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                             as_tuple(boost::asio::use_awaitable));
    if (ec) co_return asio_error(ec);
    File fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.is_open()) {
      // Another waiter took it, or the client gave up already.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        continue;
      }
      co_return Error::last_os();
    }
    co_return adopt_tcp_socket(acceptor.get_executor(), acceptor.local_endpoint().protocol(),
                               std::move(fd));
  }
}

void tune_link_socket(tcp::socket& socket) {
  // Option errors are ignored here, and the setsockopt calls below discard their results as well.
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  // With these values a silent peer is first probed after 20 s idle, then every 5 s, and given up
  // after 3 unanswered probes: about 35 s in all.
  const int idle = 20;
  const int interval = 5;
  const int count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace pt::p2p
