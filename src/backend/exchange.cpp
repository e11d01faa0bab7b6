/*
 * Carries one HTTP exchange with the RPC server over its Unix socket, under deadlines. Link::open
 * connects and enters the link's Watch in the context's DeadlineSweep; write_all and read_some
 * each set a new due time before they wait. When that time passes, the sweep marks the Watch
 * expired and cancels its socket, which wakes the waiting coroutine with an error. read_to_end
 * collects the answer until the peer closes, and rpc_post_head builds the request head to send
 * before the body.
 */
#include "backend/exchange.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <charconv>
#include <optional>

#include "common/socket_dir.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace olve::backend {
namespace {
// Errors come back as the first tuple element instead of being thrown from co_await, so each
// caller can check for an expired deadline itself.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}

// The exchanges of one I/O context share one sweep timer: an exchange only
// records when it is due, and a sweep every TICK cancels the socket of each
// exchange past it. A request that ends in time thus costs no timer
// operation at all; deadlines are kept to within a tick. The timer runs only
// while some exchange is open. The server's contexts are single-threaded,
// so the list needs no lock.
class DeadlineSweep : public asio::execution_context::service {
 public:
  // Asio looks the service up by this object, which gives each context one sweep, created on first
  // use.
  static inline asio::execution_context::id id;
  static constexpr auto TICK = std::chrono::milliseconds(100);

  explicit DeadlineSweep(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Link::Watch* w, const asio::any_io_executor& ex);
  void remove(Link::Watch* w);

 private:
  void shutdown() override;
  void tick();
  void sweep();

  // Head of a list linked through the Watches themselves. The sweep does not own them; each one
  // leaves the list in its destructor.
  Link::Watch* head_ = nullptr;
  // Empty until the first add(), because the constructor is given a context but no executor.
  std::optional<asio::steady_timer> timer_;
  bool ticking_ = false;
};

// The socket lives on the heap so the sweep can reach it whatever moves the
// Link.
struct Link::Watch {
  explicit Watch(const asio::any_io_executor& ex) : socket(ex) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Leaving the list before the socket is destroyed keeps the sweep from reaching a dead Watch.
  // The pointer is null if the Watch was never added or if shutdown() has already detached it.
  ~Watch() {
    if (sweep) sweep->remove(this);
  }
  Socket socket;
  Clock::time_point hard_end = Clock::time_point::max();
  Clock::time_point due = Clock::time_point::max();  // the deadline now in force
  // Nothing here clears this again, so a link that has missed one deadline fails its later reads
  // and writes too.
  bool expired = false;
  DeadlineSweep* sweep = nullptr;
  Watch* prev = nullptr;
  Watch* next = nullptr;
};

void DeadlineSweep::add(Link::Watch* w, const asio::any_io_executor& ex) {
  w->sweep = this;
  w->next = head_;
  if (head_) head_->prev = w;
  head_ = w;
  if (!timer_) timer_.emplace(ex);
  // A wait may still be pending from earlier exchanges, and the new Watch then simply joins it.
  if (!ticking_) tick();
}

// The timer is left running; if the list is empty at its next tick, it is not started again.
void DeadlineSweep::remove(Link::Watch* w) {
  if (w->prev) w->prev->next = w->next;
  if (w->next) w->next->prev = w->prev;
  if (head_ == w) head_ = w->next;
  w->prev = w->next = nullptr;
  w->sweep = nullptr;
}

// Detaches the Watches that are still alive, so that those destroyed later do not call back into
// this service.
void DeadlineSweep::shutdown() {
  while (head_) remove(head_);
  // The timer goes while the timer service it belongs to is still there.
  timer_.reset();
}

void DeadlineSweep::tick() {
  ticking_ = true;
  timer_->expires_after(TICK);
  timer_->async_wait([this](boost::system::error_code ec) {
    ticking_ = false;
    if (ec) return;
    sweep();
    if (head_) tick();
  });
}

void DeadlineSweep::sweep() {
  auto now = Clock::now();
  for (Link::Watch* w = head_; w; w = w->next) {
    // Expired entries are skipped, so each socket is cancelled once. cancel() does not run the
    // completion handlers itself, so the list cannot change during this walk.
    if (w->expired || w->due > now) continue;
    w->expired = true;
    boost::system::error_code ignored;
    w->socket.cancel(ignored);
  }
}

Link::Link(std::unique_ptr<Watch> watch, Deadlines deadlines) : watch_(std::move(watch)), deadlines_(deadlines) {}

// Defaulted here because unique_ptr needs the complete Watch type to destroy it. A moved-from Link
// has no Watch, which is why close() and timed_out() test for null.
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;

Link::~Link() { close(); }

void Link::close() {
  if (!watch_) return;
  boost::system::error_code ignored;
  watch_->socket.close(ignored);
}

bool Link::timed_out() const { return watch_ && watch_->expired; }

void Link::arm(Clock::duration within) { arm_at(Clock::now() + within); }

// The overall limit always wins: with a total of 5 s and a progress limit of 2 s, a step begun at
// 4 s is due at 5 s, not 6 s.
void Link::arm_at(Clock::time_point at) { watch_->due = std::min(at, watch_->hard_end); }

asio::awaitable<std::variant<Link, ConnectError>> Link::open(Deadlines deadlines) {
  auto executor = co_await asio::this_coro::executor;
  std::string path = socket_dir::rpc_sock_path();
  // The path needs room for its terminating zero, so a length equal to the array size is already
  // too long.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return ConnectError{"path must be shorter than SUN_LEN"};
  Link link(std::make_unique<Watch>(executor), deadlines);
  asio::use_service<DeadlineSweep>(asio::query(executor, asio::execution::context)).add(link.watch_.get(), executor);
  // Must be set before arm(), which caps the connect deadline by it.
  if (deadlines.total) link.watch_->hard_end = Clock::now() + *deadlines.total;
  link.arm(deadlines.connect);
  auto [ec] = co_await link.watch_->socket.async_connect(asio::local::stream_protocol::endpoint(path), use_nothrow);
  // Checked before ec, since a cancelled connect would otherwise be reported as an ordinary system
  // error.
  if (link.timed_out()) co_return ConnectError{"timed out", true};
  if (ec) co_return ConnectError{os_error_text(ec.value())};
  co_return std::move(link);
}

// Sends both pieces in gathered writes without joining them. The caller must keep both texts alive
// until this completes.
asio::awaitable<bool> Link::write_all(std::string_view first, std::string_view second) {
  Socket& socket = watch_->socket;
  while (!first.empty() || !second.empty()) {
    if (watch_->expired) co_return false;
    // Renewed for each partial write, so a slow peer is tolerated as long as it keeps taking
    // bytes.
    arm(deadlines_.progress);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(first), asio::buffer(second)};
    auto [ec, n] = co_await socket.async_write_some(pieces, use_nothrow);
    if (ec || n == 0) co_return false;
    // With 100 and 50 bytes left and 120 written, the first piece loses 100 and the second 20.
    std::size_t from_first = std::min(n, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(n - from_first);
  }
  request_written_ = true;
  // The wait for the answer is counted from the last request byte, not from the connect.
  answer_due_ = Clock::now() + deadlines_.answer;
  co_return true;
}

asio::awaitable<Link::Read> Link::read_some(char* into, std::size_t capacity) {
  if (watch_->expired) co_return Read{0, true, true};
  // Until the head is in, every read shares the one fixed answer deadline, so a head arriving in
  // small pieces gains no extra time. After that, each read gets a fresh progress limit.
  if (head_seen_ || !request_written_)
    arm(deadlines_.progress);
  else
    arm_at(answer_due_);
  auto [ec, n] = co_await watch_->socket.async_read_some(asio::buffer(into, capacity), use_nothrow);
  if (n > 0) co_return Read{n, false, false};
  // Only a close by the peer before the deadline counts as a regular end; anything else without
  // bytes is a failure.
  if (ec == asio::error::eof && !watch_->expired) co_return Read{0, true, false};
  co_return Read{0, true, true};
}

asio::awaitable<WholeAnswer> read_to_end(Link& link, std::size_t limit) {
  // Reads land in a scratch buffer that is never zero-filled; only the bytes
  // received are appended.
  constexpr std::size_t CHUNK = 16 * 1024;
  auto scratch = std::make_unique_for_overwrite<char[]>(CHUNK);
  WholeAnswer answer;
  std::size_t searched = 0;
  bool head = false;
  while (true) {
    auto read = co_await link.read_some(scratch.get(), CHUNK);
    if (read.ended) {
      answer.failed = read.failed;
      co_return answer;
    }
    // The limit covers head and body together, and exactly `limit` bytes still pass. The chunk
    // that would exceed it is not appended.
    if (answer.bytes.size() + read.size > limit) {
      answer.too_large = true;
      co_return answer;
    }
    answer.bytes.append(scratch.get(), read.size);
    if (!head) {
      if (answer.bytes.find("\r\n\r\n", searched) != std::string::npos) {
        head = true;
        link.head_received();
      } else {
        // The blank line may be split between reads, so the last 3 bytes are searched again. With
        // 200 bytes ending in "\r\n\r" the next search starts at 197 and finds the match once "\n"
        // arrives.
        searched = answer.bytes.size() >= 3 ? answer.bytes.size() - 3 : 0;
      }
    }
  }
}

void append_header_lines(std::string& out, const std::vector<HeaderLine>& lines) {
  for (const auto& [name, value] : lines) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

std::string rpc_post_head(std::size_t body_size, const std::vector<HeaderLine>& lines) {
  // The largest 64-bit size has 20 digits, so the conversion fits and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size);
  std::string head =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: ";
  head.append(digits, end);
  // Makes the server close after answering, which is the only end of the answer that read_to_end
  // recognises.
  head += "\r\nConnection: close\r\n";
  append_header_lines(head, lines);
  head += "\r\n";
  return head;
}

}  // namespace olve::backend
