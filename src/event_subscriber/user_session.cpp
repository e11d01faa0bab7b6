/*
 * Carries events from publishing threads to the receivers of each user's channel, and keeps the
 * sessions that own those channels. A publish numbers the event and stores it once in the
 * channel's ring; each receiver holds just an index into the stream of sent events. A receiver
 * that runs dry arms its waker under the channel mutex, and the next send takes the armed wakers
 * out and passes them to the batch open on its thread, or posts them. The registry lock is taken
 * before a channel mutex, so code holding a channel mutex must not call into the registry.
 */
#include "event_subscriber/user_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace olve::event_subscriber {

// ----- WakeBatch ------------------------------------------------------------

namespace {
// The innermost batch on this thread. Batches nest like a stack, so one must end on the thread
// that opened it and must not live across a co_await.
thread_local WakeBatch* open_batch = nullptr;
}

WakeBatch::WakeBatch(const asio::any_io_executor* here) : outer_(open_batch), here_(here) { open_batch = this; }

WakeBatch::~WakeBatch() {
  // Restored first, so that sends made by the listeners called below go to the outer batch or are
  // posted, not into this one as it ends.
  open_batch = outer_;
  flush();
  // The listener is looked up just before each call, because an earlier one in this loop may have
  // cleared it.
  for (const auto& w : local_)
    if (w->listener) w->listener->on_events();
}

void WakeBatch::flush() {
  if (here_) {
    // Wakers of this thread's executor move to local_ in their order; what stays in wakers_ is
    // posted below.
    std::erase_if(wakers_, [&](std::shared_ptr<Waker>& w) {
      if (!(w->executor == *here_)) return false;
      local_.push_back(std::move(w));
      return true;
    });
  }
  post_grouped(wakers_);
}

void WakeBatch::flush_open() {
  if (open_batch) open_batch->flush();
}

// Leaves the given vector empty on each path, which send() relies on when it reuses its
// thread-local one. No listener runs inside this call, since asio::post does not run its handler
// inline.
void WakeBatch::deliver(std::vector<std::shared_ptr<Waker>>& wakers) {
  if (wakers.empty()) return;
  if (WakeBatch* batch = open_batch) {
    batch->wakers_.insert(batch->wakers_.end(), std::make_move_iterator(wakers.begin()),
                          std::make_move_iterator(wakers.end()));
    wakers.clear();
    return;
  }
  post_grouped(wakers);
}

void WakeBatch::post_grouped(std::vector<std::shared_ptr<Waker>>& wakers) {
  // One post per executor (there is one per thread), each waking its group
  // in order. There are few executors, so a pass per executor is cheap.
  std::size_t remaining = wakers.size();
  // Wakers A1, B1, A2 take two passes: the first posts A1 and A2 together and leaves null slots,
  // the second posts B1.
  while (remaining > 0) {
    const Waker* first = nullptr;
    std::vector<std::shared_ptr<Waker>> group;
    for (auto& w : wakers) {
      if (!w) continue;
      if (!first) {
        // Stays valid after the move below, as the group then owns the same Waker.
        first = w.get();
        group.reserve(remaining);
      } else if (!(w->executor == first->executor)) {
        continue;
      }
      group.push_back(std::move(w));
      --remaining;
    }
    // Copied out first, because the capture empties the group and the arguments of post may be
    // evaluated in either order.
    auto executor = group.front()->executor;
    asio::post(executor, [group = std::move(group)] {
      for (const auto& w : group)
        if (w->listener) w->listener->on_events();
    });
  }
  wakers.clear();
}

// ----- Broadcast ------------------------------------------------------------

bool Broadcast::send(events::SeqEvent event) {
  // Wake-ups are handed over after the lock is released; the vector keeps
  // its room from one send to the next.
  thread_local std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    // With nobody to receive and nothing to retain, the event is not stored and sent_ does not
    // advance.
    if (receivers_.empty() && retain_ == 0) return false;
    ring_.push_back(std::move(event));
    ++sent_;
    if (receivers_.empty()) {
      drop_consumed_locked();
      return false;
    }
    // Each arming brings one wake-up: later sends skip this receiver until it has run dry and
    // armed itself again.
    for (auto& w : waiting_) {
      w->armed = false;
      wake.push_back(std::move(w));
    }
    waiting_.clear();
  }
  WakeBatch::deliver(wake);
  return true;
}

Result<std::vector<events::SeqEvent>> Broadcast::replay_since(std::uint64_t resume_from,
                                                              const Receiver* receiver) const {
  std::lock_guard lock(mutex_);
  // With retain_ 3 and numbers 5 to 9 in the ring, replay starts at 7. A resume_from of 6 gives 7,
  // 8 and 9; 5 is too old, because 6 is no longer among the retained ones. UINT64_MAX is tested
  // first so that adding one cannot wrap to 0.
  std::size_t kept = std::min(ring_.size(), retain_);
  if (kept == 0) return std::string("no_buffer");
  std::size_t first = ring_.size() - kept;
  if (resume_from < UINT64_MAX && resume_from + 1 < ring_[first].seq) return std::string("too_old");
  // ring_[i] is event number stored_from + i of this channel.
  const std::uint64_t stored_from = sent_ - ring_.size();
  std::size_t end = ring_.size();
  // With 9 events sent and 5 stored, stored_from is 4; a receiver starting at index 8 leaves the
  // first 4 slots to replay and takes the fifth itself.
  if (receiver && receiver->next_ >= stored_from)
    end = std::min<std::size_t>(end, static_cast<std::size_t>(receiver->next_ - stored_from));
  std::vector<events::SeqEvent> out;
  for (std::size_t i = first; i < end; ++i)
    if (ring_[i].seq > resume_from) out.push_back(ring_[i]);
  return out;
}

std::unique_ptr<Receiver> Broadcast::subscribe(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  // Starting at sent_ means the receiver gets just what is sent from now on; earlier events have
  // to come from replay_since.
  auto receiver = std::make_unique<Receiver>(shared_from_this(), std::move(executor), sent_);
  receivers_.push_back(receiver.get());
  return receiver;
}

std::size_t Broadcast::receiver_count() const {
  std::lock_guard lock(mutex_);
  return receivers_.size();
}

void Broadcast::close() {
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    // Receivers still take what is stored before they see Closed. Once this is set, take_locked no
    // longer comes back empty, so nobody arms again.
    closed_ = true;
    wake.swap(waiting_);
    for (auto& w : wake) w->armed = false;
  }
  WakeBatch::deliver(wake);
}

std::optional<Received> Broadcast::take_locked(Receiver& r) {
  // Receivers reach the last `capacity_` events; older retained ones are
  // for replay only.
  std::uint64_t stored_from = sent_ - ring_.size();
  // With capacity 4, 20 sent and 10 stored, stored_from is 10 and oldest is 16. A receiver at 12
  // gets Lagged{4}, then continues at 16, which is slot 6.
  std::uint64_t oldest = sent_ - std::min<std::uint64_t>(ring_.size(), capacity_);
  if (r.next_ < oldest) {
    std::uint64_t skipped = oldest - r.next_;
    r.next_ = oldest;
    return Received{Lagged{skipped}};
  }
  if (r.next_ < sent_) return Received{ring_[static_cast<std::size_t>(r.next_++ - stored_from)]};
  if (closed_) return Received{Closed{}};
  return std::nullopt;
}

// An event every receiver has taken is dropped at once (beyond those
// retained), so a session keeps only what it must.
void Broadcast::drop_consumed_locked() {
  // With retain_ 2, 10 sent, 6 stored and the slowest receiver at 7, events 4, 5 and 6 go and
  // three stay. Without receivers the ring shrinks to retain_.
  std::uint64_t slowest = sent_;
  for (const Receiver* other : receivers_) slowest = std::min(slowest, other->next_);
  while (ring_.size() > retain_ && sent_ - ring_.size() < slowest) ring_.pop_front();
}

void Broadcast::arm_locked(Receiver& r) {
  // The flag mirrors membership in waiting_, so a receiver that polls repeatedly is not listed
  // twice.
  if (r.waker_->armed) return;
  r.waker_->armed = true;
  waiting_.push_back(r.waker_);
}

// ----- Receiver -------------------------------------------------------------

Receiver::Receiver(std::shared_ptr<Broadcast> channel, asio::any_io_executor executor, std::uint64_t next)
    : channel_(std::move(channel)), waker_(std::make_shared<Waker>(std::move(executor))), next_(next) {}

// Runs on the receiver's executor, like other uses of the listener. This may have been the slowest
// receiver, hence the final drop. The lock ends with this body, before channel_ is released, so
// the mutex outlives it.
Receiver::~Receiver() {
  waker_->listener = nullptr;
  std::lock_guard lock(channel_->mutex_);
  std::erase(channel_->receivers_, this);
  if (waker_->armed) std::erase(channel_->waiting_, waker_);
  channel_->drop_consumed_locked();
}

// Does not arm the waker: an empty result brings no later wake-up.
std::optional<Received> Receiver::try_receive() {
  std::lock_guard lock(channel_->mutex_);
  auto got = channel_->take_locked(*this);
  if (got && std::holds_alternative<events::SeqEvent>(*got)) channel_->drop_consumed_locked();
  return got;
}

// With 5 events ready and max 2, successive calls return more, more, and then drained with the
// last one.
Receiver::Poll Receiver::poll(std::vector<events::SeqEvent>& out, std::size_t max) {
  std::lock_guard lock(channel_->mutex_);
  std::size_t taken = 0;
  Poll result = Poll::more;
  while (taken < max) {
    auto got = channel_->take_locked(*this);
    if (!got) {
      // Armed under the same lock as the look, so no send can slip between.
      channel_->arm_locked(*this);
      result = Poll::drained;
      break;
    }
    if (auto* event = std::get_if<events::SeqEvent>(&*got)) {
      out.push_back(std::move(*event));
      ++taken;
    } else if (std::holds_alternative<Closed>(*got)) {
      // An end met after some events is held back as more, so the caller handles those first and
      // gets closed from its next call.
      result = taken ? Poll::more : Poll::closed;
      break;
    }
    // a lag notice: go on with the oldest event still kept
  }
  if (taken) channel_->drop_consumed_locked();
  return result;
}

asio::awaitable<Received> Receiver::receive() {
  // A local timer stands in as the wake-up signal while this coroutine
  // waits; a send cancels it.
  struct TimerListener final : NewEventsListener {
    explicit TimerListener(const asio::any_io_executor& ex) : timer(ex) {}
    void on_events() override { timer.cancel(); }
    asio::steady_timer timer;
  };
  TimerListener waiter(waker_->executor);
  NewEventsListener* before = waker_->listener;
  waker_->listener = &waiter;
  // Declared after waiter and so destroyed before it: the waker gets its former listener back
  // while the timer still exists.
  struct Restore {
    Waker& w;
    NewEventsListener* before;
    ~Restore() { w.listener = before; }
  } restore{*waker_, before};
  while (true) {
    {
      std::lock_guard lock(channel_->mutex_);
      auto got = channel_->take_locked(*this);
      if (got) {
        if (std::holds_alternative<events::SeqEvent>(*got)) channel_->drop_consumed_locked();
        co_return std::move(*got);
      }
      channel_->arm_locked(*this);
    }
    waiter.timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // woken by a send (cancel) or abandoned by the caller
    auto cs = co_await asio::this_coro::cancellation_state;
    // A cancelled wait ends as Closed even if the channel is still open; after any other wake-up
    // the loop looks again.
    if (cs.cancelled() != asio::cancellation_type::none) co_return Received{Closed{}};
  }
}

// ----- UserSession ----------------------------------------------------------

UserSession::UserSession(std::size_t broadcast_capacity)
    : channel_(std::make_shared<Broadcast>(broadcast_capacity, REPLAY_BUFFER_CAPACITY)) {}

// Receivers share ownership of the channel and can outlive the session; closing wakes the waiting
// ones so that they see the end.
UserSession::~UserSession() { channel_->close(); }

void UserSession::publish(const events::UserEvent& event) {
  // Numbering and storing are two steps, and replay expects numbers to rise along the ring, so
  // publishes to one session must come one at a time; the entry's shard names the thread for that.
  std::uint64_t seq = next_seq_.fetch_add(1);
  channel_->send(events::SeqEvent{seq, event.body});  // the body is shared, not copied
}

// ----- Registry -------------------------------------------------------------

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // This kind does not allow recursive read locking: a thread that holds the read side and asks
  // again can block behind a waiting writer, which in turn waits for it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

Attached Registry::attach_session(std::uint64_t user_id, asio::any_io_executor executor) {
  std::lock_guard lock(lock_);
  auto [it, created] = map_.try_emplace(user_id);
  // The session is built just for a new user. The empty entry is not seen by others, as the lock
  // is exclusive. The shard stays that of the creating connection, whichever threads later ones
  // run on.
  if (created) it->second = RegistryEntry{std::make_shared<UserSession>(BROADCAST_CAPACITY), shard_of(executor)};
  // Clearing the ticket also makes a pending end_grace for it do nothing.
  if (it->second.held) {
    held_.erase(it->second.held);
    it->second.held = 0;
  }
  auto receiver = it->second.session->subscribe(std::move(executor));
  return Attached{it->second.session, std::move(receiver), created};
}

Release Registry::release_session(std::uint64_t user_id) {
  std::lock_guard lock(lock_);
  Release out;
  auto it = map_.find(user_id);
  // The caller's own receiver must be destroyed before this call, or it is still counted and the
  // session stays.
  if (it == map_.end() || it->second.held || it->second.session->receiver_count() != 0) return out;
  if (grace_window_.count() <= 0 || max_held_ == 0) {
    map_.erase(it);
    out.removed = true;
    return out;
  }
  out.held = it->second.held = next_ticket_++;
  held_.emplace(out.held, user_id);
  // Tickets only grow, so the first key is the longest held. With a limit of 2 and tickets 3, 5
  // and a new 8, the user of 3 is evicted; the new one stays, as the limit is at least 1 here.
  while (held_.size() > max_held_) {
    auto oldest = held_.begin();
    map_.erase(oldest->second);
    out.evicted.push_back(oldest->second);
    held_.erase(oldest);
  }
  return out;
}

bool Registry::end_grace(std::uint64_t user_id, std::uint64_t ticket) {
  std::lock_guard lock(lock_);
  auto it = map_.find(user_id);
  // Held under 4, taken back and held again under 7, a session ignores the end of 4. Zero is
  // refused because it would match a session in use.
  if (it == map_.end() || ticket == 0 || it->second.held != ticket) return false;
  held_.erase(ticket);
  map_.erase(it);
  return true;
}

std::size_t Registry::held_count() {
  std::lock_guard lock(lock_);
  return held_.size();
}

std::size_t Registry::shard_of(const asio::any_io_executor& executor) const {
  for (std::size_t i = 0; i < shards_.size(); ++i)
    if (shards_[i] == executor) return i;
  return 0;
}

std::size_t Registry::size() {
  // Takes the exclusive side, so calling this from inside with_sessions would deadlock.
  std::lock_guard lock(lock_);
  return map_.size();
}

}  // namespace olve::event_subscriber
