// The per-user real-time channel: admission of /ws/user/{user_id} and the
// WebSocket session that streams the user's numbered events. A connection
// ends in its teardown: its SessionLease gives back the session, the
// connection count and, for the user's last connection, the presence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/http/message.hpp"
#include "backend/exchange.hpp"
#include "common/limits.hpp"
#include "common/result.hpp"
#include "http/websocket.hpp"
#include "routes/app_state.hpp"

namespace olve::routes {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL = LIMITS.heartbeat_interval;
inline constexpr std::chrono::seconds HEARTBEAT_GRACE = LIMITS.heartbeat_grace;
inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = LIMITS.outbound_queue_capacity;

inline constexpr std::chrono::milliseconds HEARTBEAT_STEP = LIMITS.heartbeat_step;

struct Heartbeat {
  std::chrono::nanoseconds interval = HEARTBEAT_INTERVAL;
  std::chrono::nanoseconds grace = HEARTBEAT_GRACE;
  std::chrono::nanoseconds step = HEARTBEAT_STEP;  // 0: no grid
};

// `at`, moved up to the next multiple of `step` of the clock (itself when
// it is one, or when `step` is not positive).
std::chrono::steady_clock::time_point on_heartbeat_grid(std::chrono::steady_clock::time_point at,
                                                        std::chrono::nanoseconds step);

// `resume_from` of the query string, or the 400 answer for an unreadable one.
Result<std::optional<std::uint64_t>, http::Response> resume_query(std::string_view query);

boost::asio::awaitable<http::Response> user_ws_handler(http::Request& req, std::shared_ptr<AppState> state);

// Runs one connection and returns when it is over. (Admission starts the
// same connection without a task waiting for its end, so an open
// connection holds no coroutine frame.)
boost::asio::awaitable<void> handle_user_ws(http::ws::Connection ws, std::shared_ptr<AppState> state,
                                            std::uint64_t user_id, std::optional<std::uint64_t> resume_from,
                                            Heartbeat heartbeat = {});

// One inbound text frame that is not a pong: typing signals are relayed,
// giving up within the relay deadline.
boost::asio::awaitable<void> handle_inbound(std::string text, std::uint64_t user_id,
                                            backend::Deadlines deadlines = backend::Deadlines::relay());

}  // namespace olve::routes
