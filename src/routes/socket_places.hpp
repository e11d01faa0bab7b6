#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace olve::routes {

// Places taken by WebSocket upgrades that are admitted but not yet
// attached to their user's session. The admission check counts them with
// the attached sockets, so upgrades racing each other cannot together go
// past the per-user cap. A place is given back when the last copy of its
// token goes: once the socket is attached, or when the upgrade never
// happens.
class SocketPlaces {
 public:
  using Token = std::shared_ptr<void>;

  // A token when `attached` plus the places already taken for the user
  // stay below `cap`; empty otherwise.
  Token take(std::uint64_t user_id, std::size_t attached, std::size_t cap) {
    std::lock_guard guard(counts_->mutex);
    auto& pending = counts_->pending;
    auto it = pending.find(user_id);
    std::size_t taken = it == pending.end() ? 0 : it->second;
    if (attached + taken >= cap) return {};
    ++pending[user_id];
    // Points at the counts only to be non-empty; the deleter gives back.
    return Token(counts_.get(), [counts = counts_, user_id](void*) { counts->give_back(user_id); });
  }

  std::size_t pending(std::uint64_t user_id) const {
    std::lock_guard guard(counts_->mutex);
    auto it = counts_->pending.find(user_id);
    return it == counts_->pending.end() ? 0 : it->second;
  }

 private:
  // Shared with the tokens, which may outlive this object at shutdown.
  struct Counts {
    void give_back(std::uint64_t user_id) {
      std::lock_guard guard(mutex);
      auto it = pending.find(user_id);
      if (it != pending.end() && --it->second == 0) pending.erase(it);
    }
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::size_t> pending;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace olve::routes
