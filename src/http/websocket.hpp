// Server side of RFC 6455 on an upgraded connection: handshake key, frame
// reading (unmasking, fragments, control frames) and frame writing, with
// several frames gathered into one system call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/byte_buffer.hpp"
#include "http/message.hpp"

namespace olve::http::ws {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct Message {
  Opcode kind;  // text, binary, close, ping or pong
  std::string data;
};

// Appends one unmasked frame header for a payload of `size` bytes.
void append_frame_header(std::string& out, Opcode op, std::size_t size);

inline constexpr std::size_t MAX_FRAME_SIZE = 16 << 20;
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 << 20;

using Socket = boost::asio::local::stream_protocol::socket;

class Connection {
 public:
  explicit Connection(UpgradedConnection upgraded);

  // The next complete message; nothing when the stream ended, failed or
  // broke the protocol. Pings are answered by queueing a pong (see
  // take_control) and are also returned.
  boost::asio::awaitable<std::optional<Message>> read();

  // Writes the frames of these text payloads with one gathered write,
  // preceded by any queued control frame.
  boost::asio::awaitable<bool> write_texts(const std::vector<std::shared_ptr<const std::string>>& texts);
  boost::asio::awaitable<bool> write_text(std::string_view text);

  // Bytes of a next frame already read from the socket.
  bool has_buffered() const { return !in_.empty(); }

  // A control frame (pong, close reply) waiting to be written.
  bool has_control() const { return !control_.empty(); }

  void close();
  Socket& socket() { return socket_; }

 private:
  boost::asio::awaitable<bool> fill(std::size_t need);
  void queue_control(Opcode op, std::string_view payload);

  Socket socket_;
  ByteBuffer in_;  // unread bytes
  std::optional<Message> partial_;  // a fragmented data message being assembled
  std::string control_;
  std::string headers_;
};

}  // namespace olve::http::ws
