// Serving one accepted connection: HTTP/1.1 or HTTP/2 by prior knowledge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <string>

#include "common/limits.hpp"
#include "http/route_table.hpp"

namespace olve::http {

using Socket = boost::asio::local::stream_protocol::socket;

// `prefix` holds bytes already read from the socket by protocol detection.
// `limits` outlives the connection.
boost::asio::awaitable<void> serve_http1(Socket socket, std::string prefix, const RouteTable& router,
                                         const Limits& limits = LIMITS);
boost::asio::awaitable<void> serve_http2(Socket socket, std::string prefix, const RouteTable& router,
                                         const Limits& limits = LIMITS);

// Reads the first bytes, picks the protocol and serves the connection.
boost::asio::awaitable<void> serve_connection(Socket socket, const RouteTable& router, const Limits& limits = LIMITS);

// Run the endpoint for a routed request, turning a thrown error into a 500
// so a faulty handler costs one answer, never the process. Synchronous
// endpoints are called directly by the protocol code, without a coroutine.
Response run_sync(const Endpoint& endpoint, Request& req);
boost::asio::awaitable<Response> run_async(const Endpoint& endpoint, Request& req);

}  // namespace olve::http
