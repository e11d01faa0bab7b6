// The browser's JSON-RPC calls and attachment downloads, passed to the
// backend's rpc.sock with the caller's identity headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "common/http/message.hpp"
#include "common/limits.hpp"
#include "routes/app_state.hpp"

namespace olve::routes {

// Largest request body forwarded by /rpc; a longer one is forwarded empty.
inline constexpr std::size_t RPC_BODY_LIMIT = LIMITS.rpc_body_limit;

// Both refuse a cross-origin request before anything reaches the backend
// (Fences); a backend past its deadline answers 504 "Backend timed out".
boost::asio::awaitable<http::Response> rpc_proxy(http::Request& req, const AppState& state);

// The browser's answer as far as the backend's attachment head decides it
// (the bytes before the empty line): the status and the copied headers, or
// an empty 502 with a plain-text type when a copied value is unusable.
http::Response attachment_answer_head(std::string_view head_bytes);
boost::asio::awaitable<http::Response> attachment_proxy(http::Request& req, const AppState& state);

}  // namespace olve::routes
