// The UI socket: preparation (directory, stale file, bind, mode) and the
// accept loop that hands each connection to its own task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "http/router.hpp"

namespace olve::http {

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Error of a start-up step, already in the text operators see.
struct StartupError {
  std::string text;
};

// Creates the parent directory, removes a stale file (logging either way),
// binds and listens, and sets the file mode to 0660. The acceptor is bound to
// `ctx`.
std::variant<Acceptor, StartupError> bind_ui_socket(boost::asio::io_context& ctx, const std::string& path);

// Accepts for ever; each connection runs on the next of `workers` in turn.
boost::asio::awaitable<void> accept_loop(Acceptor& acceptor, std::vector<boost::asio::io_context*> workers,
                                         std::shared_ptr<const Router> router);

}  // namespace olve::http
