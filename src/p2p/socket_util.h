// TCP sockets for the relay drivers, every descriptor opened close-on-exec
// (a child process must not inherit a connection).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "common/socket.h"

namespace pt::p2p {

using boost::asio::ip::tcp;

// A listening socket bound to `where` (the address may be reused at once, so
// that a restarted relay gets its port back).
Result<tcp::acceptor> listen_on(const boost::asio::any_io_executor& executor,
                                const tcp::endpoint& where);
// The next connection, or the error of the accept (operation_aborted once the
// acceptor is closed).
boost::asio::awaitable<Result<tcp::socket>> accept_next(tcp::acceptor& acceptor);
// Sends small frames at once, and has the kernel notice a dead peer.
void tune_link_socket(tcp::socket& socket);

}  // namespace pt::p2p
