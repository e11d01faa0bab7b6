#include "http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/detail/sha1.hpp>

#include "text.hpp"

namespace asio = boost::asio;

namespace olve::http::ws {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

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
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha.process_bytes(input.data(), input.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  unsigned char bytes[20];
  for (int i = 0; i < 5; ++i) {
    bytes[i * 4] = static_cast<unsigned char>(digest[i] >> 24);
    bytes[i * 4 + 1] = static_cast<unsigned char>(digest[i] >> 16);
    bytes[i * 4 + 2] = static_cast<unsigned char>(digest[i] >> 8);
    bytes[i * 4 + 3] = static_cast<unsigned char>(digest[i]);
  }
  return base64(bytes, 20);
}

void append_frame_header(std::string& out, Opcode op, std::size_t size) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * i)));
  }
}

Connection::Connection(UpgradedConnection upgraded)
    : socket_(std::move(upgraded.socket)), in_(upgraded.leftover) {}

void Connection::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<bool> Connection::fill(std::size_t need) {
  while (in_.size() < need) {
    std::size_t chunk = std::max<std::size_t>(512, std::min<std::size_t>(need - in_.size(), 64 * 1024));
    char* room = in_.prepare(chunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room, chunk), use_nothrow);
    in_.commit(n);
    if (ec) co_return false;
  }
  co_return true;
}

void Connection::queue_control(Opcode op, std::string_view payload) {
  append_frame_header(control_, op, payload.size());
  control_.append(payload);
}

asio::awaitable<std::optional<Message>> Connection::read() {
  std::optional<Message>& message = partial_;  // control frames may arrive between fragments
  while (true) {
    if (!co_await fill(2)) co_return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_.data()[i]); };
    bool fin = byte(0) & 0x80;
    if (byte(0) & 0x70) co_return std::nullopt;  // no extension was negotiated
    auto op = static_cast<Opcode>(byte(0) & 0x0F);
    bool masked = byte(1) & 0x80;
    std::uint64_t len = byte(1) & 0x7F;
    std::size_t header = 2;
    if (!masked) co_return std::nullopt;  // clients must mask
    if (len == 126) {
      if (!co_await fill(4)) co_return std::nullopt;
      len = (std::uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (len == 127) {
      if (!co_await fill(10)) co_return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + static_cast<std::size_t>(i));
      header = 10;
    }
    bool control = static_cast<std::uint8_t>(op) >= 8;
    if (control && (len > 125 || !fin)) co_return std::nullopt;
    if (len > MAX_FRAME_SIZE) co_return std::nullopt;
    std::size_t total = header + 4 + static_cast<std::size_t>(len);
    if (!co_await fill(total)) co_return std::nullopt;
    const char* mask = in_.data().data() + header;
    std::string payload(in_.data().data() + header + 4, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    in_.consume(total);
    in_.release_if_empty();  // idle connections keep no read buffer

    switch (op) {
      case Opcode::ping:
        queue_control(Opcode::pong, payload);
        co_return Message{op, std::move(payload)};
      case Opcode::pong:
        co_return Message{op, std::move(payload)};
      case Opcode::close:
        if (control_.empty()) queue_control(Opcode::close, payload.substr(0, std::min<std::size_t>(2, payload.size())));
        co_return Message{op, std::move(payload)};
      case Opcode::text:
      case Opcode::binary:
        if (message) co_return std::nullopt;  // a new message inside a fragmented one
        message = Message{op, std::move(payload)};
        break;
      case Opcode::continuation:
        if (!message) co_return std::nullopt;
        message->data += payload;
        break;
      default:
        co_return std::nullopt;
    }
    if (message->data.size() > MAX_MESSAGE_SIZE) co_return std::nullopt;
    if (fin) {
      if (message->kind == Opcode::text && !is_valid_utf8(message->data)) co_return std::nullopt;
      std::optional<Message> complete = std::move(message);
      message.reset();
      co_return complete;
    }
  }
}

asio::awaitable<bool> Connection::write_texts(const std::vector<std::shared_ptr<const std::string>>& texts) {
  headers_.clear();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(texts.size() * 2 + 1);
  std::string control = std::move(control_);
  control_.clear();
  if (!control.empty()) buffers.push_back(asio::buffer(control));
  // Headers first into one string (its address must not move afterwards).
  std::vector<std::size_t> offsets;
  offsets.reserve(texts.size() + 1);
  for (const auto& t : texts) {
    offsets.push_back(headers_.size());
    append_frame_header(headers_, Opcode::text, t->size());
  }
  offsets.push_back(headers_.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    buffers.push_back(asio::buffer(headers_.data() + offsets[i], offsets[i + 1] - offsets[i]));
    buffers.push_back(asio::buffer(*texts[i]));
  }
  if (buffers.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_nothrow);
  if (headers_.capacity() > 4096) std::string().swap(headers_);
  co_return !ec;
}

asio::awaitable<bool> Connection::write_text(std::string_view text) {
  std::vector<std::shared_ptr<const std::string>> one{std::make_shared<const std::string>(text)};
  co_return co_await write_texts(one);
}

}  // namespace olve::http::ws
