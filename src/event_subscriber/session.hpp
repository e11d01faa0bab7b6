// Per-user sessions: sequence numbering, the replay buffer of the newest
// events, and a broadcast channel to every open connection of the user.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "events.hpp"

namespace olve::sessions {

inline constexpr std::size_t BROADCAST_CAPACITY = 1024;
inline constexpr std::size_t REPLAY_BUFFER_CAPACITY = 500;

class Broadcast;

// What a receive yields: an event, a notice that `skipped` events were lost
// because this receiver fell behind, or the end of the channel.
struct Lagged {
  std::uint64_t skipped;
};
struct Closed {};
using Received = std::variant<events::SeqEvent, Lagged, Closed>;

// One connection's place in a broadcast channel. Lives on its connection's
// executor; the sender wakes it from any thread.
class Receiver {
 public:
  Receiver(std::shared_ptr<Broadcast> channel, boost::asio::any_io_executor executor, std::uint64_t next);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Waits for the next event. Several ready events can be taken at once
  // with try_receive after this returns.
  boost::asio::awaitable<Received> receive();
  std::optional<Received> try_receive();

  // For callers that wait themselves (no coroutine frame of ours while
  // idle): takes the next event, or registers for a wake-up of
  // wake_timer() and returns nothing.
  std::optional<Received> take_or_arm();
  boost::asio::steady_timer& wake_timer() { return waker_->timer; }

 public:
  struct Waker {
    explicit Waker(boost::asio::any_io_executor ex) : timer(ex) {}
    boost::asio::steady_timer timer;
  };

 private:
  friend class Broadcast;
  std::shared_ptr<Broadcast> channel_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t next_;  // index of the next event this receiver takes
};

// A bounded broadcast channel: keeps the last `capacity` events for
// receivers that are behind; sending never waits.
class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  // False when nobody is subscribed (the event is dropped).
  bool send(events::SeqEvent event);
  std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor executor);
  std::size_t receiver_count() const;
  void close();

 private:
  friend class Receiver;
  std::optional<Received> take(Receiver& r);
  void set_waiting(Receiver& r, bool waiting);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<events::SeqEvent> ring_;
  std::uint64_t sent_ = 0;  // events ever sent; ring_ holds the last ring_.size() of them
  std::size_t receivers_ = 0;
  std::vector<const Receiver*> receivers_list_;
  std::vector<std::pair<Receiver*, std::shared_ptr<Receiver::Waker>>> waiting_;
  bool closed_ = false;
};

class UserSession {
 public:
  explicit UserSession(std::size_t broadcast_capacity);
  ~UserSession();

  // Numbers the event, keeps it for replay and broadcasts it.
  void publish(const events::UserEvent& event);
  std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor executor) {
    return channel_->subscribe(std::move(executor));
  }
  std::size_t receiver_count() const { return channel_->receiver_count(); }

  // Buffered events after `resume_from`, or "no_buffer" / "too_old".
  std::variant<std::vector<events::SeqEvent>, std::string> replay_since(std::uint64_t resume_from) const;

 private:
  std::shared_ptr<Broadcast> channel_;
  std::atomic<std::uint64_t> next_seq_{1};
  mutable std::mutex buffer_mutex_;
  std::deque<events::SeqEvent> buffer_;
};

// Writer-preferring read-write lock: a waiting writer (connection set-up or
// teardown) is served before later readers (fan-outs).
class RwLock {
 public:
  RwLock();
  ~RwLock();
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct Attached {
  std::shared_ptr<UserSession> session;
  std::unique_ptr<Receiver> receiver;
  bool created;
};

// user id -> session. Sessions are created by a user's first connection
// and removed by the last one.
class Registry {
 public:
  // Looks up or creates the user's session and subscribes to it while the
  // registry is still locked, so a concurrent release cannot remove a
  // session that a connection is about to use.
  Attached attach_session(std::uint64_t user_id, boost::asio::any_io_executor executor);
  // Removes the user's session when nobody is subscribed any more.
  bool release_session(std::uint64_t user_id);

  // Calls f(session) for the user's session, under the read lock.
  template <class F>
  void with_sessions(F&& f) {
    lock_.lock_shared();
    try {
      f(map_);
    } catch (...) {
      lock_.unlock_shared();
      throw;
    }
    lock_.unlock_shared();
  }

  std::size_t size();

 private:
  RwLock lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<UserSession>> map_;
};

}  // namespace olve::sessions
