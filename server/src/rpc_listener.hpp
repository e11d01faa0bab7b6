// rpc.sock: HTTP/1.1, one request per connection. POST /rpc runs a JSON-RPC
// request or batch; GET /api/attachment/{id} sends an attachment's bytes.
// Every answer carries "Connection: close" and the connection is closed after it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "common/unix_socket.hpp"
#include "rpc.hpp"

namespace olve::server {

inline constexpr std::size_t MAX_REQUEST_BODY = 48 * 1024 * 1024;

class RpcListener {
 public:
  RpcListener(boost::asio::io_context& io, Server& server);
  // Starts accepting on the bound socket (bind_unix_socket).
  void listen(UnixAcceptor acceptor);

 private:
  void accept_next();
  boost::asio::io_context& io_;
  Server& server_;
  std::unique_ptr<UnixAcceptor> acceptor_;
  // Owned here, not by its own handler: the pause after an accept error.
  boost::asio::steady_timer accept_retry_;
};

}  // namespace olve::server
