// A listening Unix-domain socket at a path in the socket directory, prepared
// the same way by both services.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace olve {

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

// Creates the parent directory and its missing ancestors (mode 0777 less the
// umask), removes whatever is at the path (the test follows symbolic links;
// logged under `log_target` either way, and a failed removal does not stop
// the bind), binds and listens with the largest backlog, and sets the file
// mode to 0660. The acceptor belongs to `ctx`; an error is the operating
// system's text.
Result<UnixAcceptor> bind_unix_socket(boost::asio::io_context& ctx, const std::string& path,
                                      std::string_view log_target);

}  // namespace olve
