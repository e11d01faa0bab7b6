// A growable byte buffer for socket reads: room is prepared without being
// zero-filled (a std::string resize would clear every byte it adds), and
// consumed bytes at the front are reclaimed by moving the rest down.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace olve::http {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view initial) { append(initial.data(), initial.size()); }

  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  void consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // At least `n` writable bytes after the data; fill them, then commit.
  char* prepare(std::size_t n) {
    if (cap_ - end_ < n) {
      std::size_t used = size();
      if (begin_ > 0 && used + n <= cap_) {
        std::memmove(buf_.get(), buf_.get() + begin_, used);
      } else {
        std::size_t cap = std::max(cap_ * 2, used + n);
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (used) std::memcpy(bigger.get(), buf_.get() + begin_, used);
        buf_ = std::move(bigger);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = used;
    }
    return buf_.get() + end_;
  }
  void commit(std::size_t n) { end_ += n; }

  void append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(prepare(n), bytes, n);
    commit(n);
  }

  // Gives the memory back while nothing is buffered and more than `keep`
  // bytes are held.
  void release_if_large(std::size_t keep) {
    if (empty() && cap_ > keep) release_if_empty();
  }

  // Gives the memory back while nothing is buffered (idle connections).
  void release_if_empty() {
    if (empty()) {
      buf_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace olve::http
