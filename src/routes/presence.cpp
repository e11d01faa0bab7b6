#include "routes/presence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "backend/rpc_client.hpp"

namespace asio = boost::asio;

namespace olve::routes {

// A call waiting for its turn, woken on its own executor by the call
// before it.
struct PresenceLine::Turn {
  explicit Turn(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool ready = false;  // written under the line's lock
};

asio::awaitable<void> PresenceLine::mark(std::uint64_t user_id, bool online, backend::Deadlines deadlines) {
  auto turn = std::make_shared<Turn>(co_await asio::this_coro::executor);
  bool first;
  {
    std::lock_guard lock(mutex_);
    auto& line = lines_[user_id];
    line.push_back(turn);
    first = line.size() == 1;
    turn->ready = first;
  }
  // Whatever ends this call (its end, an exception, the caller giving up)
  // hands the turn on, so one lost call cannot hold the user's line.
  struct Leave {
    PresenceLine& line;
    std::uint64_t user_id;
    const std::shared_ptr<Turn>& turn;
    ~Leave() { line.leave(user_id, turn); }
  } leave{*this, user_id, turn};
  // The executors are single-threaded, so the waker's posted cancel runs
  // after this wait has begun; the flag is checked again after each wake.
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (turn->ready) break;
    }
    co_await turn->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  boost::json::object params;
  params["caller_id"] = user_id;
  params["online"] = online;
  params["user_id"] = user_id;
  co_await backend::rpc_call("presence.mark_connection", std::move(params), std::nullopt, deadlines);
}

void PresenceLine::leave(std::uint64_t user_id, const std::shared_ptr<Turn>& turn) {
  std::shared_ptr<Turn> next;
  {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(user_id);
    if (it == lines_.end()) return;
    auto& line = it->second;
    bool was_front = line.front() == turn;
    std::erase(line, turn);
    if (line.empty()) {
      lines_.erase(it);
      return;
    }
    if (!was_front) return;
    next = line.front();
    next->ready = true;
  }
  // The timer belongs to the waiter's executor: cancel it there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

std::size_t PresenceLine::busy_users() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

}  // namespace olve::routes
