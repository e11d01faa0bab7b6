// Events from a Redis stream instead of events.sock, for UI processes on
// other hosts than the backend's: the backend appends every envelope to the
// stream (field "envelope"), each UI process reads it with XREAD BLOCK from
// the last entry it has processed, so a lost connection to Redis loses
// nothing the stream still holds. Decoding and fan-out are the events.sock
// reader's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/limits.hpp"
#include "common/redis/connection.hpp"
#include "common/result.hpp"
#include "event_subscriber/subscriber.hpp"

namespace olve::event_subscriber {

inline constexpr const char* REDIS_ENV = "OLVE_REDIS";
inline constexpr const char* REDIS_STREAM_ENV = "OLVE_REDIS_STREAM";
inline constexpr const char* DEFAULT_REDIS_STREAM = "olve:events";

struct RedisSource {
  redis::Address address;
  std::string stream;
};

// From the command line's values, else the environment's; nothing when no
// address is set (events come from events.sock), an error for an address
// that cannot be used.
Result<std::optional<RedisSource>> redis_source_from(std::optional<std::string> address,
                                                     std::optional<std::string> stream);

struct RedisTimings {
  std::chrono::milliseconds block = LIMITS.redis_block;
  std::chrono::milliseconds timeout = LIMITS.redis_timeout;
};

// Never returns.
boost::asio::awaitable<void> run_redis(std::shared_ptr<Registry> registry, RedisSource source, Backoff backoff = {},
                                       RedisTimings timings = {});

}  // namespace olve::event_subscriber
