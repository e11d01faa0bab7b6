/*
 * Copies envelopes to a Redis stream through an in-memory backlog, so callers of append() never
 * wait for Redis. append() queues a body and wakes the coroutine started by start(); run() keeps
 * reconnecting, and connection() drains the backlog until an error ends it. The backlog and its
 * counters have no lock, so append() must not run concurrently with that coroutine.
 */
#include "redis_appender.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/awaitable.hpp"
#include "common/log.hpp"
#include "rpc.hpp"

namespace asio = boost::asio;

namespace olve::server {

RedisAppender::RedisAppender(asio::io_context& io, RedisAppenderSettings settings)
    : io_(io), settings_(std::move(settings)), maxlen_text_(std::to_string(settings_.maxlen)), wake_(io) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Start time in microseconds plus process id, such as "1700000000000000.4242". Together with the
  // per-envelope number it identifies an envelope even if it is sent twice.
  origin_ = std::to_string(now.count()) + "." + std::to_string(::getpid());
}

void RedisAppender::start() {
  asio::co_spawn(io_, run(), log_escaped_exception(log::Level::error, LOG_TARGET, "redis appender failed"));
}

void RedisAppender::append(const std::string& body) {
  // A full backlog turns away the new envelope and keeps the older ones. With a limit of 1000
  // bytes and 900 held, a body of 100 still fits and one of 101 does not. A refused envelope uses
  // up no number.
  if (held_.size() >= settings_.max_held || held_bytes_ + body.size() > settings_.max_held_bytes) {
    if (not_kept_++ == 0)
      log::warn(LOG_TARGET, "redis backlog full; envelopes are not kept for redis until it drains",
                {{"held", std::to_string(held_.size())}, {"bytes", std::to_string(held_bytes_)}});
    return;
  }
  held_.push_back({body, next_number_++});
  held_bytes_ += body.size();
  wake_.cancel();
}

// One connection: appends what is held, oldest first, a batch at a time;
// an envelope leaves the backlog only once Redis has answered for it.
asio::awaitable<std::string> RedisAppender::connection(redis::Connection& conn) {
  const std::string number_key = "number";
  std::string pipeline;
  std::vector<std::string> numbers;
  while (true) {
    if (held_.empty()) {
      if (not_kept_) {
        log::warn(LOG_TARGET, "redis backlog drained", {{"not_kept", std::to_string(not_kept_)}});
        not_kept_ = 0;
      }
      // This timer never expires by itself; the cancel in append() ends the wait, and the loop
      // then looks at the backlog again.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_nothrow);
      continue;
    }
    // Stays valid across the awaits below, since append() only adds at the back. With 250 held and
    // a batch of 100, the rounds send 100, 100 and 50.
    std::size_t n = std::min(settings_.batch, held_.size());
    pipeline.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::string number = std::to_string(held_[i].number);
      // "~" lets Redis trim the stream approximately, so it can hold somewhat more than maxlen
      // entries.
      redis::append_command(pipeline, {"XADD", settings_.stream, "MAXLEN", "~", maxlen_text_, "*", "envelope",
                                       held_[i].body, "origin", origin_, number_key, number});
    }
    auto sent = co_await conn.send(pipeline, settings_.timeout);
    if (!sent) co_return sent.error();
    for (std::size_t i = 0; i < n; ++i) {
      auto reply = co_await conn.read_reply(settings_.timeout);
      // Unanswered envelopes stay queued and are sent again after reconnecting, even if Redis had
      // already added them.
      if (!reply) co_return reply.error();
      // An error reply still counts as an answer, so a refused envelope cannot block those behind
      // it.
      if (reply->is_error()) log::warn(LOG_TARGET, "redis refused an envelope; dropped", {{"error", reply->text}});
      held_bytes_ -= held_.front().body.size();
      held_.pop_front();
    }
  }
}

asio::awaitable<void> RedisAppender::run() {
  redis::Connection conn(io_.get_executor());
  asio::steady_timer timer(io_);
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.initial_backoff);
  bool reported = false;  // one line per outage, not per attempt
  while (true) {
    auto connected = co_await conn.connect(settings_.address, settings_.timeout);
    std::string error;
    if (connected) {
      log::info(LOG_TARGET, "redis stream appender connected",
                {{"address", settings_.address.text()},
                 {"stream", settings_.stream},
                 {"held", std::to_string(held_.size())}});
      reported = false;
      backoff = settings_.initial_backoff;
      // Returns only with an error, so the code below handles a lost connection like a failed
      // connect.
      error = co_await connection(conn);
      conn.close();
    } else {
      error = connected.error();
    }
    if (!reported) {
      log::warn(LOG_TARGET, "redis unreachable; holding envelopes until it is back",
                {{"address", settings_.address.text()}, {"error", error}, {"held", std::to_string(held_.size())}});
      reported = true;
    }
    timer.expires_after(backoff);
    co_await timer.async_wait(use_nothrow);
    // Starting at 1s with a 5s maximum, the waits are 1, 2, 4, 5, 5; a successful connect starts
    // over.
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, settings_.max_backoff);
  }
}

}  // namespace olve::server
