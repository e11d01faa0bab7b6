// The browser's JSON-RPC calls and attachment downloads, passed to the
// backend's rpc.sock with the caller's identity headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "limits.hpp"
#include "http/message.hpp"

namespace olve::routes {

// Largest request body forwarded by /rpc; a longer one is forwarded empty.
inline constexpr std::size_t RPC_BODY_LIMIT = LIMITS.rpc_body_limit;

boost::asio::awaitable<http::Response> rpc_proxy(http::Request& req);
boost::asio::awaitable<http::Response> attachment_proxy(http::Request& req);

}  // namespace olve::routes
