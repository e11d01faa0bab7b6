// Turns the front proxy's headers into request extensions: the base path
// under which the UI is mounted and the caller's identity. Never rejects a
// request and never changes its headers, path, body or response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.hpp"

namespace olve::routes {

// A proxy header value counts only when every byte is a tab or in 0x20-0x7E.
bool usable_header_text(std::string_view value);

// The first occurrence of the header, if it is usable text.
std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name);

// "/ui/chat/" -> "/ui/chat"; "/" or "ui" -> "". A prefix that would make the
// pages load from another host ("//host", "/\\host", one holding a scheme)
// also gives "", and sets `refused`.
std::string normalise_base_path(std::optional<std::string_view> prefix, bool* refused = nullptr);

void base_path_middleware(http::Request& req);

}  // namespace olve::routes
