/*
 * Parses WebSocket frames received on an upgraded socket and writes text and control frames back.
 * Input goes through next_message, which unmasks each frame, joins fragments in partial_ and
 * queues a pong for a ping. Control replies collect in control_ and leave with a later write_now,
 * so queueing one sends nothing by itself. Socket calls do not block: write_texts waits for
 * writability and calls write_now again, with head_sent marking where the front frame was cut.
 */
#include "http/websocket.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "common/awaitable.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;

namespace olve::http::ws {
namespace {

// Each group of three bytes becomes four characters; bytes missing from the last group count as
// zero and show as '='. The 20 bytes from accept_key give 28 characters, the last one '=', because
// the final group holds two bytes.
std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) v |= data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? alphabet[v & 63] : '=');
  }
  return out;
}

}  // namespace

std::string accept_key(std::string_view key) {
  boost::uuids::detail::sha1 sha;
  std::string input(key);
  // This GUID is fixed by the WebSocket protocol. The client computes the same hash and refuses
  // the upgrade if the result differs.
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha.process_bytes(input.data(), input.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  unsigned char bytes[20];
  // Shifting lays each 32-bit word out high byte first whatever the host's byte order: 0x01020304
  // becomes 1, 2, 3, 4.
  for (int i = 0; i < 5; ++i) {
    bytes[i * 4] = static_cast<unsigned char>(digest[i] >> 24);
    bytes[i * 4 + 1] = static_cast<unsigned char>(digest[i] >> 16);
    bytes[i * 4 + 2] = static_cast<unsigned char>(digest[i] >> 8);
    bytes[i * 4 + 3] = static_cast<unsigned char>(digest[i]);
  }
  return base64(bytes, 20);
}

// `out` needs room for 10 bytes; the result is how many were used. A size of 125 takes 2 bytes,
// 300 takes 4 (the length as 126, 0x01, 0x2C) and 65536 takes 10. The mask bit stays clear, as
// servers send unmasked.
std::size_t write_frame_header(char* out, Opcode op, std::size_t size) {
  // 0x80 is the FIN bit: every outgoing frame is a complete message.
  out[0] = static_cast<char>(0x80 | static_cast<std::uint8_t>(op));
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = static_cast<char>(126);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size);
    return 4;
  }
  out[1] = static_cast<char>(127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * (7 - i)));
  return 10;
}

void append_frame_header(std::string& out, Opcode op, std::size_t size) {
  char header[10];
  out.append(header, write_frame_header(header, op, size));
}

Connection::Connection(UpgradedConnection upgraded)
    : socket_(std::move(upgraded.socket)), in_(upgraded.leftover) {}

void Connection::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// Only the two code bytes count; any reason text is ignored. 0x03 0xE8 is echoed as 1000, while
// 0x03 0xED (1005) may not appear on the wire and is answered with 1002.
std::uint16_t close_reply_code(std::string_view received) {
  if (received.empty()) return 1000;
  if (received.size() < 2) return 1002;  // a payload must hold a whole code
  // Without the unsigned casts a byte such as 0xE8 could sign-extend and corrupt the code.
  auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(received[0]) << 8) |
                                         static_cast<std::uint8_t>(received[1]));
  bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  return sendable ? code : 1002;
}

void Connection::queue_close_reply(std::string_view received) {
  std::uint16_t code = close_reply_code(received);
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  queue_control(Opcode::close, std::string_view(payload, 2));
}

void Connection::queue_control(Opcode op, std::string_view payload) {
  append_frame_header(control_, op, payload.size());
  control_.append(payload);
}

// Consumes whole frames from the front of `bytes`. On `incomplete` the unfinished frame stays
// there, so the caller must offer it again with more data behind it; fragments already consumed
// are kept in partial_.
Parse Connection::next_message(std::string_view& bytes, Message& out) {
  std::optional<Message>& message = partial_;  // control frames may arrive between fragments
  while (true) {
    if (bytes.size() < 2) return Parse::incomplete;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    bool fin = byte(0) & 0x80;
    if (byte(0) & 0x70) return Parse::failed;  // no extension was negotiated
    auto op = static_cast<Opcode>(byte(0) & 0x0F);
    bool masked = byte(1) & 0x80;
    if (!masked) return Parse::failed;  // clients must mask
    std::uint64_t len = byte(1) & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (bytes.size() < 4) return Parse::incomplete;
      len = (std::uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (len == 127) {
      if (bytes.size() < 10) return Parse::incomplete;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + static_cast<std::size_t>(i));
      header = 10;
    }
    bool control = static_cast<std::uint8_t>(op) >= 8;
    // Control frames are therefore whole and short, so they can be returned without touching
    // partial_, and a pong fits the same limit.
    if (control && (len > 125 || !fin)) return Parse::failed;
    // Checked before the sum below, so a huge 64-bit length can neither overflow `total` nor keep
    // the caller buffering for a frame that will be refused.
    if (len > MAX_FRAME_SIZE) return Parse::too_big;
    std::size_t total = header + 4 + static_cast<std::size_t>(len);
    if (bytes.size() < total) return Parse::incomplete;
    const char* mask = bytes.data() + header;
    std::string payload(bytes.data() + header + 4, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    bytes.remove_prefix(total);

    switch (op) {
      case Opcode::ping:
        // Must come before the payload is moved into `out`.
        queue_control(Opcode::pong, payload);
        out = Message{op, std::move(payload)};
        return Parse::message;
      case Opcode::pong:
      case Opcode::close:
        out = Message{op, std::move(payload)};
        return Parse::message;
      case Opcode::text:
      case Opcode::binary:
        if (message) return Parse::failed;  // a new message inside a fragmented one
        message = Message{op, std::move(payload)};
        break;
      case Opcode::continuation:
        if (!message) return Parse::failed;
        message->data += payload;
        break;
      default:
        return Parse::failed;
    }
    // Checked after each fragment, so an endless run of them cannot grow the message without
    // bound.
    if (message->data.size() > MAX_MESSAGE_SIZE) return Parse::too_big;
    if (fin) {
      // Validated only once complete, since a character may be split between two fragments.
      if (message->kind == Opcode::text && !is_valid_utf8(message->data)) return Parse::failed;
      out = std::move(*message);
      // A moved-from optional still holds a value; without the reset the next text or binary frame
      // would be refused.
      message.reset();
      return Parse::message;
    }
  }
}

// Returns the byte count, 0 at end of stream, -1 when nothing is available now and -2 on error.
// `data` is set only for a positive count.
std::ptrdiff_t Connection::receive_some(char*& data, bool& into_buffer) {
  constexpr std::size_t chunk = 64 * 1024;
  // Most reads take whole frames: they are parsed straight from a buffer
  // shared by every connection of the thread.
  thread_local std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(chunk);
  // New bytes must land behind an unfinished frame already in in_. Otherwise they go to the
  // scratch buffer, which the next such read on this thread overwrites, so a leftover has to be
  // saved before then.
  into_buffer = !in_.empty();
  char* dst = into_buffer ? in_.prepare(chunk) : scratch.get();
  while (true) {
    ssize_t n = ::recv(socket_.native_handle(), dst, chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (into_buffer) in_.commit(static_cast<std::size_t>(n));
      data = dst;
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return -2;
  }
}

// Sent frames are removed from `texts`; `head_sent` counts the bytes of the front frame already
// out, its header included. Keep both unchanged between calls, because the header is rebuilt from
// the front payload each time.
Write Connection::write_now(std::vector<Payload>& texts, std::size_t& head_sent) {
  constexpr std::size_t max_frames = 64;
  while (true) {
    std::size_t count = std::min(texts.size(), max_frames);
    if (count == 0 && control_.empty()) return Write::done;
    // Each frame goes out as its lead (frame header and the payload's own
    // prefix, gathered here) and its shared body.
    char headers[max_frames][10 + Payload::MAX_PREFIX];
    std::size_t header_size[max_frames];
    iovec iov[2 * max_frames + 1];
    std::size_t n_iov = 0, offered = 0;
    auto add = [&](const char* p, std::size_t n) {
      if (n == 0) return;
      iov[n_iov].iov_base = const_cast<char*>(p);
      iov[n_iov].iov_len = n;
      ++n_iov;
      offered += n;
    };
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t h = write_frame_header(headers[i], Opcode::text, texts[i].size());
      std::memcpy(headers[i] + h, texts[i].prefix, texts[i].prefix_size);
      header_size[i] = h + texts[i].prefix_size;
    }
    // A frame cut short by the last write is finished first; queued control
    // frames go at the next frame boundary.
    bool head_partial = head_sent > 0 && count > 0;
    // `skip` may end inside the lead or the body: with a 10-byte lead and 25 bytes sent, the body
    // resumes at offset 15.
    auto add_frame = [&](std::size_t i, std::size_t skip) {
      const std::string& body = *texts[i].body;
      if (skip < header_size[i]) {
        add(headers[i] + skip, header_size[i] - skip);
        add(body.data(), body.size());
      } else {
        add(body.data() + (skip - header_size[i]), body.size() - (skip - header_size[i]));
      }
    };
    if (head_partial) add_frame(0, head_sent);
    add(control_.data(), control_.size());
    for (std::size_t i = head_partial ? 1 : 0; i < count; ++i) add_frame(i, 0);

    ssize_t n;
    constexpr std::size_t copy_limit = 16 * 1024;
    if (offered <= copy_limit && n_iov > 1) {
      // Small frames are copied into one piece: a plain send costs the
      // kernel less than importing a vector of pieces.
      thread_local char flat[copy_limit];
      std::size_t at = 0;
      for (std::size_t i = 0; i < n_iov; ++i) {
        std::memcpy(flat + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process.
      n = ::send(socket_.native_handle(), flat, at, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n_iov;
      n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Write::blocked;
      return Write::failed;
    }

    // Account for what went out, in the order it was offered.
    std::size_t left = static_cast<std::size_t>(n), done_frames = 0;
    // With frames of 100 and 50 bytes, no control data, head_sent 30 and 90 bytes written, the
    // first needs 70 and is done; the remaining 20 become head_sent for the second, which is the
    // front after the erase.
    auto take_frame = [&](std::size_t i) {
      std::size_t rest = header_size[i] + texts[i].body->size() - head_sent;
      if (left >= rest) {
        left -= rest;
        head_sent = 0;
        ++done_frames;
        return true;
      }
      head_sent += left;
      left = 0;
      return false;
    };
    bool whole = !head_partial || take_frame(0);
    if (whole) {
      // If control_ is only partly sent, nothing is left for later texts and head_sent is 0, so
      // its remainder goes first next time.
      std::size_t c = std::min(left, control_.size());
      control_.erase(0, c);
      left -= c;
      for (std::size_t i = head_partial ? 1 : 0; i < count && left > 0; ++i)
        if (!take_frame(i)) break;
    }
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(done_frames));
    if (static_cast<std::size_t>(n) < offered) return Write::blocked;
    // Everything offered has gone out here, so control_ is empty and the swap only releases
    // memory.
    if (control_.capacity() > 4096) std::string().swap(control_);
  }
}

// Owns the queue across suspensions. An empty queue still flushes pending control frames; false
// means the write or the wait failed.
asio::awaitable<bool> Connection::write_texts(std::vector<Payload> queue) {
  std::size_t head_sent = 0;
  while (true) {
    Write w = write_now(queue, head_sent);
    if (w == Write::done) co_return true;
    if (w == Write::failed) co_return false;
    auto [ec] = co_await socket_.async_wait(Socket::wait_write, use_nothrow);
    if (ec) co_return false;
  }
}

asio::awaitable<bool> Connection::write_text(std::string_view text) {
  // The text is copied once the coroutine runs, so the view must stay valid until then.
  std::vector<Payload> one{Payload::text(std::make_shared<const std::string>(text))};
  co_return co_await write_texts(std::move(one));
}

}  // namespace olve::http::ws
