// One exchange with the backend's rpc.sock: a fresh connection, one
// hand-written HTTP/1.1 request with "Connection: close", the answer read
// until the backend closes. No pooling, no retries. Every step has a
// deadline (Deadlines), so a backend that accepts and then stalls costs the
// caller a bounded wait, never a request held for ever.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/limits.hpp"

namespace olve::backend {

using Socket = boost::asio::local::stream_protocol::socket;

struct Deadlines {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds answer;    // from the request written to the end of the answer's head
  std::chrono::milliseconds progress;  // between bytes: while writing, and after the head
  std::optional<std::chrono::milliseconds> total;  // the whole exchange, when bounded

  // Browser requests (/rpc, attachments) and the admission lookup.
  static Deadlines request(const Limits& limits = LIMITS) {
    return {limits.backend_connect_timeout, limits.backend_answer_timeout, limits.backend_progress_timeout, {}};
  }
  // Presence and typing relays of a WebSocket session.
  static Deadlines relay(const Limits& limits = LIMITS) {
    Deadlines d = request(limits);
    d.total = limits.backend_relay_timeout;
    return d;
  }
};

struct ConnectError {
  std::string text;  // the operating system's error text, or "timed out"
  bool timed_out = false;
};

// A connection to rpc.sock with its deadline watch. Each operation arms the
// deadline that applies to it; when it passes, the pending operation ends
// with an error and timed_out() turns true.
class Link {
 public:
  // Connects to rpc.sock, its path read from the environment afresh.
  static boost::asio::awaitable<std::variant<Link, ConnectError>> open(Deadlines deadlines);

  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  ~Link();

  // Writes every byte of both pieces, in order, gathered into as few system
  // calls as the socket allows; false on an error, a write that takes
  // nothing or a stall.
  boost::asio::awaitable<bool> write_all(std::string_view first, std::string_view second = {});

  // One read: the bytes read (0 with `ended` set at the end of the answer,
  // an error or a deadline). Until head_received() the answer deadline,
  // counted from the end of the request, applies; after it the progress one.
  struct Read {
    std::size_t size = 0;
    bool ended = false;
    bool failed = false;  // ended by an error or a deadline, not by the backend's close
  };
  boost::asio::awaitable<Read> read_some(char* into, std::size_t capacity);
  void head_received() { head_seen_ = true; }

  bool timed_out() const;
  void close();

  struct Watch;

 private:
  explicit Link(std::unique_ptr<Watch> watch, Deadlines deadlines);
  void arm(std::chrono::steady_clock::duration within);
  void arm_at(std::chrono::steady_clock::time_point at);

  std::unique_ptr<Watch> watch_;
  Deadlines deadlines_;
  std::chrono::steady_clock::time_point answer_due_{};
  bool head_seen_ = false;
  bool request_written_ = false;
};

// Reads until the backend closes, at most `limit` bytes (beyond it `too_large`
// is set and reading stops). A read error only ends the reading; it is
// reported through `failed`.
struct WholeAnswer {
  std::string bytes;
  bool failed = false;
  bool too_large = false;
};
boost::asio::awaitable<WholeAnswer> read_to_end(Link& link, std::size_t limit);

// A present identity header: name as sent to the backend, value as received.
using HeaderLine = std::pair<std::string_view, std::string_view>;

// "NAME: value\r\n" for each line, in order.
void append_header_lines(std::string& out, const std::vector<HeaderLine>& lines);

// "POST /rpc" head for a JSON body of `body_size` bytes, ending in the empty line.
std::string rpc_post_head(std::size_t body_size, const std::vector<HeaderLine>& lines);

}  // namespace olve::backend
