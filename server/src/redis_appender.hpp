// The event stream on Redis, besides events.sock: every envelope is appended
// to a stream (XADD with an approximate MAXLEN) for UI processes on other
// hosts. While Redis cannot be reached the envelopes are held, in order and
// up to a bound, and appended once it is back. Each entry carries this run's
// origin and a number, so a reader skips the copy of an append that is
// retried after its answer was lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "common/redis/connection.hpp"

namespace olve::server {

struct RedisAppenderSettings {
  redis::Address address;
  std::string stream = "olve:events";
  // Entries the stream keeps (approximately: Redis trims whole nodes): how
  // far behind a UI process may fall, or how long it may be cut off, and
  // still lose nothing.
  std::size_t maxlen = 100000;
  // Envelopes held while Redis is unreachable, by count and bytes; beyond
  // either, new envelopes are not kept for Redis (events.sock still has them).
  std::size_t max_held = 100000;
  std::size_t max_held_bytes = 256 << 20;
  // Appends in flight at once (one write, then their answers).
  std::size_t batch = 64;
  std::chrono::milliseconds timeout{5000};
  std::chrono::seconds initial_backoff{1};
  std::chrono::seconds max_backoff{30};
};

class RedisAppender {
 public:
  RedisAppender(boost::asio::io_context& io, RedisAppenderSettings settings);
  void start();
  // One envelope body, as written on events.sock (without the length).
  void append(const std::string& body);

  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    std::string body;
    std::uint64_t number;
  };
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<std::string> connection(redis::Connection& conn);

  boost::asio::io_context& io_;
  RedisAppenderSettings settings_;
  std::string origin_;
  std::string maxlen_text_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  std::uint64_t next_number_ = 1;
  std::uint64_t not_kept_ = 0;  // since the last report
  boost::asio::steady_timer wake_;
};

}  // namespace olve::server
