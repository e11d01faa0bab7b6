// Typed handler inputs taken from a routed request. A value that cannot be
// obtained becomes the 400 answer the handler returns instead.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/http/message.hpp"

namespace olve::routes {

// A `{name}` capture as an unsigned 64-bit number.
std::variant<std::uint64_t, http::Response> path_u64(const http::Request& req, std::string_view name);

// A `{*name}` capture as text; the percent-decoding must give valid UTF-8.
std::variant<std::string, http::Response> path_text(const http::Request& req, std::string_view name);

}  // namespace olve::routes
