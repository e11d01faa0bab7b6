// Presence reports of each user, sent to the backend one after another: a
// page reload closes one tab and opens another at nearly the same moment,
// and if their "offline" and "online" calls overlapped the backend could
// see them in the wrong order and show a connected user offline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "backend/exchange.hpp"

namespace olve::routes {

class PresenceLine {
 public:
  // Calls "presence.mark_connection" for the user once every earlier call
  // for the same user has ended, and returns when this one has ended. The
  // outcome is not looked at; a stalled backend costs at most the relay
  // deadline, so it cannot hold the user's line.
  boost::asio::awaitable<void> mark(std::uint64_t user_id, bool online,
                                    backend::Deadlines deadlines = backend::Deadlines::relay());

  // Users with a call in progress or waiting (for tests).
  std::size_t busy_users();

 private:
  struct Turn;
  void leave(std::uint64_t user_id, const std::shared_ptr<Turn>& turn);

  std::mutex mutex_;
  // user id -> calls in order; the front one is in progress.
  std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<Turn>>> lines_;
};

}  // namespace olve::routes
