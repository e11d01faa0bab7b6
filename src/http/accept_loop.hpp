// The accept loop of ui.sock: each connection gets its own task, which tells
// HTTP/2 from HTTP/1.1 by the first bytes (serve_connection, connection.hpp).
// The socket itself is bound by bind_unix_socket (common/unix_socket.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "common/unix_socket.hpp"
#include "http/route_table.hpp"

namespace olve::http {

// Accepts for ever; each connection runs on the next of `workers` in turn.
boost::asio::awaitable<void> accept_loop(UnixAcceptor& acceptor, std::vector<boost::asio::io_context*> workers,
                                         std::shared_ptr<const RouteTable> router);

}  // namespace olve::http
