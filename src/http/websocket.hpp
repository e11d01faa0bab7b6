// Server side of RFC 6455 on an upgraded connection: handshake key, frame
// parsing (unmasking, fragments, control frames) over bytes already
// received, and frame writing with many frames gathered into one system
// call, either awaited or without waiting at all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.hpp"
#include "common/limits.hpp"
#include "http/byte_buffer.hpp"

namespace olve::http::ws {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct Message {
  Opcode kind;  // text, binary, close, ping or pong
  std::string data;
};

// The status code a Close with this payload is answered with: the peer's
// own, 1000 when it sent none, 1002 for one that may not be sent (RFC 6455,
// 7.4).
std::uint16_t close_reply_code(std::string_view received);

// One unmasked frame header for a payload of `size` bytes: written into
// `out` (room for 10 bytes; returns its length) or appended.
std::size_t write_frame_header(char* out, Opcode op, std::size_t size);
void append_frame_header(std::string& out, Opcode op, std::size_t size);

inline constexpr std::size_t MAX_FRAME_SIZE = LIMITS.ws_max_frame;
inline constexpr std::size_t MAX_MESSAGE_SIZE = LIMITS.ws_max_message;

using Socket = boost::asio::local::stream_protocol::socket;

// The payload of one outgoing text frame: a short prefix of its own, then a
// body that other frames may share (the same event sent to many users
// differs only in a number in front).
struct Payload {
  static constexpr std::size_t MAX_PREFIX = 31;
  std::shared_ptr<const std::string> body;
  std::uint8_t prefix_size = 0;
  char prefix[MAX_PREFIX] = {};

  static Payload text(std::shared_ptr<const std::string> text) {
    Payload p;
    p.body = std::move(text);
    return p;
  }
  std::size_t size() const { return prefix_size + body->size(); }
};

enum class Parse {
  message,     // one complete message was taken
  incomplete,  // the bytes end inside a frame; they are left in place
  failed,      // a protocol violation: the connection must end
  too_big,     // a frame or message beyond the inbound cap: close with 1009
};

enum class Write {
  done,     // everything was written
  blocked,  // the socket took part of it; the rest is still queued
  failed,
};

enum class Read {
  open,   // nothing more to read now
  ended,    // end of stream, a read error or a protocol violation
  too_big,  // a message beyond the inbound cap; the connection must close with 1009
};

class Connection {
 public:
  explicit Connection(UpgradedConnection upgraded);

  // Takes the next complete message off the front of `bytes`, frame by
  // frame. A ping queues its pong (written before the next data frame).
  Parse next_message(std::string_view& bytes, Message& out);

  // Reads what the socket holds, without waiting, and hands each complete
  // message to on_message, which returns false to stop there; unparsed
  // bytes stay buffered for process_buffered. Idle connections keep no
  // read buffer.
  template <class F>
  Read read_available(F&& on_message);
  template <class F>
  Read process_buffered(F&& on_message);

  // Writes queued control frames, then text frames from the front of
  // `texts` (the first of which has `head_sent` bytes written already)
  // without waiting. Written frames are removed from `texts`.
  Write write_now(std::vector<Payload>& texts, std::size_t& head_sent);

  // The same, waiting until everything is written.
  boost::asio::awaitable<bool> write_texts(std::vector<Payload> texts);
  boost::asio::awaitable<bool> write_text(std::string_view text);

  bool has_control() const { return !control_.empty(); }

  // Queues the answer to a Close from the peer, whose payload is `received`:
  // the same status code, or 1000 when it gave none (RFC 6455, 5.5.1).
  void queue_close_reply(std::string_view received);

  void close();
  Socket& socket() { return socket_; }

 private:
  template <class F>
  Read parse_all(std::string_view data, bool from_buffer, F&& on_message);
  // A read without waiting, into a per-thread buffer (or the input buffer
  // when it holds a partial frame): bytes read, 0 at the end of the stream,
  // -1 when nothing is there, -2 on an error.
  std::ptrdiff_t receive_some(char*& data, bool& into_buffer);
  void queue_control(Opcode op, std::string_view payload);

  Socket socket_;
  ByteBuffer in_;                   // bytes of a frame not complete yet
  std::optional<Message> partial_;  // a fragmented data message being assembled
  std::string control_;             // control frames waiting to be written
};

template <class F>
Read Connection::parse_all(std::string_view data, bool from_buffer, F&& on_message) {
  std::size_t total = data.size();
  Read result = Read::open;
  while (!data.empty()) {
    Message m;
    Parse p = next_message(data, m);
    if (p == Parse::incomplete) break;
    if (p == Parse::failed || p == Parse::too_big) {
      result = p == Parse::failed ? Read::ended : Read::too_big;
      break;
    }
    if (!on_message(m)) break;
  }
  if (from_buffer) {
    in_.consume(total - data.size());
    in_.release_if_empty();
  } else if (!data.empty()) {
    in_.append(data.data(), data.size());
  }
  return result;
}

template <class F>
Read Connection::read_available(F&& on_message) {
  char* data;
  bool into_buffer;
  std::ptrdiff_t n = receive_some(data, into_buffer);
  if (n == -1) return Read::open;
  if (n <= 0) return Read::ended;
  if (into_buffer) return parse_all(in_.data(), true, on_message);
  return parse_all(std::string_view(data, static_cast<std::size_t>(n)), false, on_message);
}

template <class F>
Read Connection::process_buffered(F&& on_message) {
  if (in_.empty()) return Read::open;
  return parse_all(in_.data(), true, on_message);
}

}  // namespace olve::http::ws
