// A bounded first-in first-out ring that allocates nothing until the first
// push and grows by doubling up to its limit. Pushing onto a full ring drops
// the oldest entry. Sessions hold two of these; an idle user's cost little.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace olve::sessions {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t limit, std::size_t first = 4) : limit_(limit), first_(first) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t limit() const { return limit_; }

  T& operator[](std::size_t i) { return slots_[(head_ + i) & (cap_ - 1)]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (cap_ - 1)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }

  void push_back(T value) {
    if (size_ == limit_) pop_front();
    if (size_ == cap_) grow();
    slots_[(head_ + size_) & (cap_ - 1)] = std::move(value);
    ++size_;
  }

  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

  // Gives the storage back when empty and it has room for more than `keep`.
  void release_if_empty(std::size_t keep = 0) {
    if (size_ == 0 && cap_ > keep) {
      slots_.reset();
      cap_ = head_ = 0;
    }
  }

 private:
  void grow() {
    std::size_t cap = cap_ == 0 ? first_ : cap_ * 2;
    auto bigger = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  const std::size_t limit_;
  const std::size_t first_;  // a power of two
};

}  // namespace olve::sessions
