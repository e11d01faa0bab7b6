// A bounded first-in first-out queue that allocates nothing until the first
// push: pushing onto a full one drops the oldest entry. Storage comes in
// fixed blocks of a few hundred bytes taken and given back as the queue
// grows and moves on, so it never copies its entries, and a fan-out that
// grows many sessions' queues at once touches little fresh memory at a
// time. An idle user's costs only the empty slot for the queue object.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace olve::event_subscriber {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t limit) : limit_(limit) {}

  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }

  T& operator[](std::size_t i) { return (*items_)[i]; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  T& front() { return items_->front(); }
  const T& front() const { return items_->front(); }

  void push_back(T value) {
    if (!items_) items_.emplace();
    if (items_->size() == limit_) items_->pop_front();
    items_->push_back(std::move(value));
  }

  void pop_front() { items_->pop_front(); }

 private:
  // Made on the first push (an empty deque already holds a block).
  std::optional<std::deque<T>> items_;
  const std::size_t limit_;
};

}  // namespace olve::event_subscriber
