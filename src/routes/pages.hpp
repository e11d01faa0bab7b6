// The chat, editor and admin pages: rendered from the compiled-in templates
// with the request's base path and RPC path, or, in single-page-application
// mode, the application's index document.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/http/message.hpp"
#include "routes/app_state.hpp"
#include "routes/templates.hpp"

namespace olve::routes {

// "" -> "/rpc"; "/svc/ui" -> "/svc/rpc/rpc"; "/svc" -> "/svc/rpc/rpc".
std::string rpc_path_from_base(std::string_view base);

// The page with its Content-Security-Policy `policy` and the other page headers.
http::Response render_page(const PageTemplate& page, const http::Request& req, const std::string& policy);

// GET and HEAD /static/{*path}. With `revalidate` (off unless the operator
// turns it on) answers carry the file's strong ETag and "no-cache", and a
// request whose If-None-Match names that tag gets 304 without a body, so
// browsers keep their copy until the file changes.
http::Response static_files(const http::Request& req, bool revalidate = false);

// Whether an If-None-Match value matches the entity tag (weak comparison:
// a W/ prefix is ignored; "*" matches any).
bool if_none_match(std::string_view header, std::string_view etag);

}  // namespace olve::routes
