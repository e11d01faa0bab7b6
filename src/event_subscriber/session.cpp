/*
 * Numbers a user's events, keeps the newest for replay and passes them to the user's open
 * connections. publish puts an event into the replay buffer and then into the broadcast ring,
 * where each receiver reads at its own index; idle receivers are woken by cancelling their timers.
 * The registry lock guards creating, subscribing to and removing sessions, while each channel and
 * each replay buffer has a mutex of its own.
 */
#include "event_subscriber/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace olve::sessions {

// ----- Broadcast ------------------------------------------------------------

namespace {
// The timer belongs to the receiver's executor; it is cancelled there.
void wake_up(std::shared_ptr<Receiver::Waker> waker) {
  // Fetched before the post because the capture moves waker away. The handler's shared pointer
  // keeps the timer alive if the receiver is destroyed first.
  auto executor = waker->timer.get_executor();
  asio::post(executor, [w = std::move(waker)] { w->timer.cancel(); });
}
}  // namespace

bool Broadcast::send(events::SeqEvent event) {
  std::vector<std::pair<Receiver*, std::shared_ptr<Receiver::Waker>>> wake;
  {
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return false;
    if (ring_.size() == capacity_) ring_.pop_front();
    ring_.push_back(std::move(event));
    ++sent_;
    // Emptying the list makes each registration good for one wake-up, and lets the posting happen
    // after the mutex is released.
    wake.swap(waiting_);
  }
  for (auto& entry : wake) wake_up(std::move(entry.second));
  return true;
}

std::unique_ptr<Receiver> Broadcast::subscribe(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  ++receivers_;
  // Starting at sent_ means a new receiver gets only later events; earlier ones come from
  // replay_since.
  auto receiver = std::make_unique<Receiver>(shared_from_this(), std::move(executor), sent_);
  receivers_list_.push_back(receiver.get());
  return receiver;
}

std::size_t Broadcast::receiver_count() const {
  std::lock_guard lock(mutex_);
  return receivers_;
}

void Broadcast::close() {
  std::vector<std::pair<Receiver*, std::shared_ptr<Receiver::Waker>>> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake.swap(waiting_);
  }
  for (auto& entry : wake) wake_up(std::move(entry.second));
}

// Indexes count all events sent. With sent_ = 10 and 4 in the ring, oldest is 6: a receiver at 3
// gets Lagged{3} and moves to 6, and one at 7 gets ring_[1].
std::optional<Received> Broadcast::take(Receiver& r) {
  std::lock_guard lock(mutex_);
  std::uint64_t oldest = sent_ - ring_.size();
  if (r.next_ < oldest) {
    std::uint64_t skipped = oldest - r.next_;
    r.next_ = oldest;
    return Received{Lagged{skipped}};
  }
  if (r.next_ < sent_) {
    Received got{ring_[static_cast<std::size_t>(r.next_++ - oldest)]};
    // An event every receiver has taken is dropped at once, so a session
    // keeps only what some connection still has to send.
    std::uint64_t slowest = sent_;
    for (const Receiver* other : receivers_list_) slowest = std::min(slowest, other->next_);
    while (!ring_.empty() && sent_ - ring_.size() < slowest) ring_.pop_front();
    return got;
  }
  // Reached only when nothing is left to take, so events sent before the close are still
  // delivered.
  if (closed_) return Received{Closed{}};
  return std::nullopt;
}

void Broadcast::set_waiting(Receiver& r, bool waiting) {
  std::lock_guard lock(mutex_);
  // Erasing first keeps a receiver in the list at most once.
  std::erase_if(waiting_, [&](auto& entry) { return entry.first == &r; });
  if (waiting) waiting_.emplace_back(&r, r.waker_);
}

// ----- Receiver -------------------------------------------------------------

Receiver::Receiver(std::shared_ptr<Broadcast> channel, asio::any_io_executor executor, std::uint64_t next)
    : channel_(std::move(channel)), executor_(executor), waker_(std::make_shared<Waker>(executor)), next_(next) {}

// Deregisters under the mutex, because take and set_waiting use the raw pointers in these lists.
Receiver::~Receiver() {
  std::lock_guard lock(channel_->mutex_);
  --channel_->receivers_;
  std::erase(channel_->receivers_list_, this);
  std::erase_if(channel_->waiting_, [&](auto& entry) { return entry.first == this; });
}

std::optional<Received> Receiver::try_receive() { return channel_->take(*this); }

std::optional<Received> Receiver::take_or_arm() {
  // Register as waiting before looking, so a send in between wakes us.
  channel_->set_waiting(*this, true);
  auto got = channel_->take(*this);
  if (got) {
    channel_->set_waiting(*this, false);
  } else {
    // Only a cancel ends a wait with this expiry. The caller should start waiting before it
    // returns to its executor, or a posted cancel could run first and find no wait to end.
    waker_->timer.expires_at(asio::steady_timer::time_point::max());
  }
  return got;
}

asio::awaitable<Received> Receiver::receive() {
  while (true) {
    // Register as waiting before looking, so a send in between wakes us.
    channel_->set_waiting(*this, true);
    if (auto got = channel_->take(*this)) {
      channel_->set_waiting(*this, false);
      co_return std::move(*got);
    }
    waker_->timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await waker_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // woken by a send (cancel) or abandoned by the caller
    // A send and a cancelled caller end the wait alike, so this state tells them apart.
    // Cancellation yields Closed even if the channel is open; otherwise the loop looks again.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      channel_->set_waiting(*this, false);
      co_return Received{Closed{}};
    }
  }
}

// ----- UserSession ----------------------------------------------------------

UserSession::UserSession(std::size_t broadcast_capacity)
    : channel_(std::make_shared<Broadcast>(broadcast_capacity)) {}

// Receivers share ownership of the channel and may outlive the session; closing wakes them to
// finish.
UserSession::~UserSession() { channel_->close(); }

void UserSession::publish(const events::UserEvent& event) {
  std::uint64_t seq = next_seq_.fetch_add(1);
  // Encoded once; the replay buffer and the ring share the same string.
  events::SeqEvent numbered{seq, std::make_shared<const std::string>(events::encode_seq_event(seq, event))};
  {
    std::lock_guard lock(buffer_mutex_);
    if (buffer_.size() >= REPLAY_BUFFER_CAPACITY) buffer_.pop_front();
    buffer_.push_back(numbered);
  }
  channel_->send(std::move(numbered));
}

std::variant<std::vector<events::SeqEvent>, std::string> UserSession::replay_since(std::uint64_t resume_from) const {
  std::lock_guard lock(buffer_mutex_);
  if (buffer_.empty()) return std::string("no_buffer");
  // If the buffer starts at 10, resuming from 9 works, but 8 is too old because event 9 is gone.
  // The UINT64_MAX test keeps the addition from wrapping to 0.
  if (resume_from < UINT64_MAX && resume_from + 1 < buffer_.front().seq) return std::string("too_old");
  std::vector<events::SeqEvent> out;
  for (const auto& e : buffer_)
    if (e.seq > resume_from) out.push_back(e);
  return out;
}

// ----- Registry -------------------------------------------------------------

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Under this kind a thread must not take the read lock twice: with a writer waiting in between,
  // it would deadlock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

Attached Registry::attach_session(std::uint64_t user_id, asio::any_io_executor executor) {
  std::lock_guard lock(lock_);
  auto [it, created] = map_.try_emplace(user_id);
  // The new entry holds a null pointer until this line; the write lock keeps others from seeing
  // it.
  if (created) it->second = std::make_shared<UserSession>(BROADCAST_CAPACITY);
  auto receiver = it->second->subscribe(std::move(executor));
  return Attached{it->second, std::move(receiver), created};
}

bool Registry::release_session(std::uint64_t user_id) {
  std::lock_guard lock(lock_);
  auto it = map_.find(user_id);
  // The caller's own receiver must already be destroyed, or the count is not zero. attach_session
  // needs the same lock, so it cannot subscribe between this check and the erase.
  if (it == map_.end() || it->second->receiver_count() != 0) return false;
  map_.erase(it);
  return true;
}

std::size_t Registry::size() {
  std::lock_guard lock(lock_);
  return map_.size();
}

}  // namespace olve::sessions
