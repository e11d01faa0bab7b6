// The command line: one optional --dist PATH, and generated help.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace olve {

struct Cli {
  std::optional<std::string> dist;
  bool static_revalidate = false;  // --static-revalidate (or STATIC_REVALIDATE_ENV)
  // --allowed-origin ORIGIN (repeatable), added to ALLOWED_ORIGINS_ENV:
  // origins besides the page's own whose pages may call /rpc and open /ws.
  std::vector<std::string> allowed_origins;
  // --frame-ancestors SOURCES (else FRAME_ANCESTORS_ENV, else 'self').
  std::optional<std::string> frame_ancestors;
  // --session-grace SECONDS (or SESSION_GRACE_ENV): how long a user's session
  // outlives the user's last connection. Absent: the environment decides.
  std::optional<std::chrono::seconds> session_grace;
  std::optional<std::string> redis;         // --redis ADDRESS (or OLVE_REDIS): events from a Redis stream
  std::optional<std::string> redis_stream;  // --redis-stream NAME (or OLVE_REDIS_STREAM)
};

// Origins separated by commas or spaces, e.g. "https://host.example.com".
inline constexpr const char* ALLOWED_ORIGINS_ENV = "OLVE_ALLOWED_ORIGINS";
// CSP frame-ancestors sources, e.g. "'self' https://portal.example.com".
inline constexpr const char* FRAME_ANCESTORS_ENV = "OLVE_FRAME_ANCESTORS";
// Whole seconds, the same as --session-grace; flag beats variable.
inline constexpr const char* SESSION_GRACE_ENV = "OLVE_SESSION_GRACE";
// For load tests only: the heartbeat's interval in whole seconds (1 to 25),
// so that fewer connections than a full-size process holds produce the
// same pings per second per worker. Unset in production.
inline constexpr const char* HEARTBEAT_INTERVAL_ENV = "OLVE_BENCH_HEARTBEAT_INTERVAL";
// A whole number of seconds from 0 to LIMITS.max_session_grace.
std::optional<std::chrono::seconds> parse_session_grace(std::string_view text);

// Set to 1, true, yes or on: the same as --static-revalidate.
inline constexpr const char* STATIC_REVALIDATE_ENV = "OLVE_STATIC_REVALIDATE";
bool static_revalidate_requested(const char* env_value);

// What parsing decided when the process must not go on to serve: the text to
// print, where, and the exit status.
struct CliExit {
  int status;
  std::string text;
  bool to_stderr;
};

std::variant<Cli, CliExit> parse_cli(int argc, char** argv, bool color);

}  // namespace olve
