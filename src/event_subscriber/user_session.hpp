// Per-user sessions: sequence numbering, the replay buffer of the newest
// events, and a broadcast channel to every open connection of the user; the
// registry of those sessions. (The WebSocket connection that uses a session
// is routes/user_ws.cpp.)
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/limits.hpp"
#include "common/result.hpp"
#include "event_subscriber/ring.hpp"
#include "events.hpp"

namespace olve::event_subscriber {

inline constexpr std::size_t BROADCAST_CAPACITY = LIMITS.broadcast_capacity;
inline constexpr std::size_t REPLAY_BUFFER_CAPACITY = LIMITS.replay_buffer_capacity;

class Broadcast;

// What a receive yields: an event, a notice that `skipped` events were lost
// because this receiver fell behind, or the end of the channel.
struct Lagged {
  std::uint64_t skipped;
};
struct Closed {};
using Received = std::variant<events::SeqEvent, Lagged, Closed>;

// Told on its receiver's executor that events may be ready. Calls can be
// spurious; the listener polls and finds out.
class NewEventsListener {
 public:
  virtual void on_events() = 0;

 protected:
  ~NewEventsListener() = default;
};

// The part of a receiver that a sender may hold on to after the receiver is
// gone: wake-ups are posted to `executor` and find `listener` there, or
// nothing once the receiver stopped listening.
struct Waker {
  explicit Waker(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  boost::asio::any_io_executor executor;
  // Read and written on `executor` only. A listener sets itself and clears
  // itself before it is destroyed (LiveSession's destructor, receive()'s
  // restore guard), and the receiver clears it in its own destructor, so a
  // wake-up that runs later finds nothing rather than a dangling listener.
  NewEventsListener* listener = nullptr;
  bool armed = false;            // in the channel's waiting list (channel mutex)
};

// While one is alive on a thread, broadcast sends made on that thread
// collect their wake-ups instead of posting them; flush() (and the
// destructor) delivers them with one post per executor. A fan-out to many
// connections thus costs one cross-thread hand-over per thread, not one per
// connection. Given the thread's own executor, the batch keeps that
// executor's wake-ups to the end and then wakes those listeners in the
// destructor itself, without a post.
class WakeBatch {
 public:
  explicit WakeBatch(const boost::asio::any_io_executor* here = nullptr);
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  void flush();
  // Flushes the batch open on this thread, if any: a long fan-out lets
  // other threads start on what it has sent so far.
  static void flush_open();
  // Delivers now, or into the batch that is open on this thread.
  static void deliver(std::vector<std::shared_ptr<Waker>>& wakers);

 private:
  static void post_grouped(std::vector<std::shared_ptr<Waker>>& wakers);
  WakeBatch* outer_;
  const boost::asio::any_io_executor* here_;
  std::vector<std::shared_ptr<Waker>> wakers_;
  std::vector<std::shared_ptr<Waker>> local_;  // of `here_`, woken at the end
};

// One connection's place in a broadcast channel. Lives on its connection's
// executor; senders wake it from any thread.
class Receiver {
 public:
  Receiver(std::shared_ptr<Broadcast> channel, boost::asio::any_io_executor executor, std::uint64_t next);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Waits for the next event (or lag notice, or the end of the channel).
  boost::asio::awaitable<Received> receive();
  std::optional<Received> try_receive();

  // For event-driven callers. Appends up to `max` ready events to `out`;
  // lag notices are passed over (those events are gone). When it runs out
  // of events it arms the listener for the next send.
  enum class Poll {
    more,     // stopped at `max`; more may be ready
    drained,  // took everything; the listener will be told of the next send
    closed,   // the channel ended and nothing is left
  };
  Poll poll(std::vector<events::SeqEvent>& out, std::size_t max);

  // Who is told of new events (nullptr: nobody). Set on the receiver's
  // executor.
  void listen(NewEventsListener* listener) { waker_->listener = listener; }

 private:
  friend class Broadcast;
  std::shared_ptr<Broadcast> channel_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t next_;  // index of the next event this receiver takes
};

// A bounded broadcast channel: keeps the last `capacity` events for
// receivers that are behind; sending never waits. It also keeps the newest
// `retain` events whether or not anyone has taken them (a session's replay
// buffer), so each event is stored once, under one lock.
class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  explicit Broadcast(std::size_t capacity, std::size_t retain = 0)
      : capacity_(capacity), retain_(retain), ring_(std::max(capacity, retain)) {}

  // False when nobody is subscribed (nobody receives the event).
  bool send(events::SeqEvent event);
  std::unique_ptr<Receiver> subscribe(boost::asio::any_io_executor executor);
  std::size_t receiver_count() const;
  void close();

  // Of the retained events, those numbered after `resume_from`, or
  // "no_buffer" / "too_old".
  // With `receiver`: only those it will not take itself (sent before it
  // subscribed), so events that arrive meanwhile are not written twice.
  Result<std::vector<events::SeqEvent>> replay_since(std::uint64_t resume_from,
                                                     const Receiver* receiver = nullptr) const;

 private:
  friend class Receiver;
  std::optional<Received> take_locked(Receiver& r);
  void arm_locked(Receiver& r);
  void drop_consumed_locked();

  const std::size_t capacity_;
  const std::size_t retain_;
  mutable std::mutex mutex_;
  Ring<events::SeqEvent> ring_;
  std::uint64_t sent_ = 0;  // events ever stored; ring_ holds the last ring_.size() of them
  // Every live receiver of this channel: a receiver adds itself in subscribe()
  // and takes itself out in its destructor, both under `mutex_`, so none is
  // read here after it is gone.
  std::vector<const Receiver*> receivers_;
  std::vector<std::shared_ptr<Waker>> waiting_;  // receivers to tell about the next send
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

  // Buffered events after `resume_from`, or "no_buffer" / "too_old"; with
  // `receiver`, up to where it starts.
  Result<std::vector<events::SeqEvent>> replay_since(std::uint64_t resume_from,
                                                     const Receiver* receiver = nullptr) const {
    return channel_->replay_since(resume_from, receiver);
  }

 private:
  std::shared_ptr<Broadcast> channel_;  // also the replay buffer
  std::atomic<std::uint64_t> next_seq_{1};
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

struct RegistryEntry {
  std::shared_ptr<UserSession> session;
  // The thread (shard) that publishes to the session: the one its first
  // connection runs on. Kept here so a fan-out skips other shards' users
  // without touching their sessions.
  std::size_t shard = 0;
  // Non-zero while the session is held in grace (no connection): the
  // ticket that its end_grace() must show.
  std::uint64_t held = 0;
};

// What release_session decided.
struct Release {
  bool removed = false;                // the session is gone: the user is offline
  std::uint64_t held = 0;              // held in grace under this ticket (0: not held)
  std::vector<std::uint64_t> evicted;  // users whose held sessions ended to make room: offline too
};

// user id -> session. Sessions are created by a user's first connection
// and removed by the last one, or, with a grace window, when the window
// after the last one ends without a new connection: a reload or a short
// network drop then keeps the numbering and the replay buffer, and the
// user stays online.
class Registry {
 public:
  // Looks up or creates the user's session and subscribes to it while the
  // registry is still locked, so a concurrent release cannot remove a
  // session that a connection is about to use. A session held in grace is
  // taken back (created stays false).
  Attached attach_session(std::uint64_t user_id, boost::asio::any_io_executor executor);
  // When nobody is subscribed any more: removes the user's session, or with
  // a grace window holds it, ending the oldest held ones beyond the limit.
  Release release_session(std::uint64_t user_id);
  // The window of a held session is over: removes it unless a connection
  // took it back (or it was evicted) since it was held under `ticket`.
  bool end_grace(std::uint64_t user_id, std::uint64_t ticket);

  // Set once at start-up, before the first connection. Zero: no grace.
  void set_grace(std::chrono::milliseconds window, std::size_t max_held) {
    grace_window_ = window;
    max_held_ = max_held;
  }
  std::chrono::milliseconds grace_window() const { return grace_window_; }
  std::size_t held_count();

  // Calls f(map) under the read lock.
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

  // The executors that publish events, one per thread. A session is
  // published to by the executor of the connection that created it, so
  // fan-out work is spread over the threads and mostly wakes connections
  // of the same thread. Set once at start-up; empty means one shard.
  void set_shards(std::vector<boost::asio::any_io_executor> executors) { shards_ = std::move(executors); }
  const std::vector<boost::asio::any_io_executor>& shards() const { return shards_; }
  // The shard of an executor (0 when it is none of them).
  std::size_t shard_of(const boost::asio::any_io_executor& executor) const;

 private:
  std::vector<boost::asio::any_io_executor> shards_;
  std::chrono::milliseconds grace_window_{0};
  std::size_t max_held_ = 0;
  RwLock lock_;
  std::unordered_map<std::uint64_t, RegistryEntry> map_;
  // Held sessions, oldest first: ticket -> user id (under lock_).
  std::map<std::uint64_t, std::uint64_t> held_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace olve::event_subscriber
