// TCP sockets on an Asio executor, opened the one way every listener and
// connection of the program is: non-blocking and close-on-exec from the
// first system call (Asio's own open and accept leave close-on-exec off, and
// a child process must not inherit a socket).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/file.h"
#include "common/result.h"

namespace pt {

// The Error of an Asio error code: the system's error for an errno value,
// the category's own text for any other.
Error asio_error(const boost::system::error_code& ec);

// `fd` as a socket of `protocol` on `executor`. The descriptor is closed when
// it cannot be registered.
Result<boost::asio::ip::tcp::socket> adopt_tcp_socket(const boost::asio::any_io_executor& executor,
                                                      const boost::asio::ip::tcp& protocol,
                                                      File fd);

// An unconnected socket of `protocol` on `executor`.
Result<boost::asio::ip::tcp::socket> open_tcp_socket(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp& protocol);

// A socket of the address's family with SO_REUSEADDR set (a restarted server
// gets its port back at once), bound to `address`, listening with `backlog`
// and registered on `executor`. IPV6_V6ONLY stays at the system's default.
// On failure nothing is left open and the system's error is returned.
Result<boost::asio::ip::tcp::acceptor> listen_tcp(const boost::asio::any_io_executor& executor,
                                                  const boost::asio::ip::tcp::endpoint& address,
                                                  int backlog);

}  // namespace pt
