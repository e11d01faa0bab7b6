// The chat, editor and admin pages: rendered from the compiled-in templates
// with the request's base path and RPC path, or, in single-page-application
// mode, the application's index document.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "routes/app_state.hpp"
#include "routes/templates.hpp"

namespace olve::routes {

// "" -> "/rpc"; "/svc/ui" -> "/svc/rpc/rpc"; "/svc" -> "/svc/rpc/rpc".
std::string rpc_path_from_base(std::string_view base);

http::Response render_page(const PageTemplate& page, const http::Request& req);

// GET and HEAD /static/{*path}.
http::Response static_files(const http::Request& req);

}  // namespace olve::routes
