// HTTP/1.1 connections: keep-alive, pipelined requests answered in order
// (answers to requests that arrived together leave in one write), bodies by
// length or chunked coding, upgrades handed to the route that asks for them.
#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <memory>

#include "http/connection.hpp"
#include "http/byte_buffer.hpp"
#include "common/http/http1_parser.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace olve::http {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t H1_READ_CHUNK = 16 * 1024;
// Answers to pipelined requests are gathered up to this size before a write.
constexpr std::size_t OUTPUT_FLUSH_BYTES = 64 * 1024;
// Bodies at least this large are written from their own memory, not copied.
constexpr std::size_t COPY_BODY_LIMIT = 16 * 1024;
// Send buffer asked for while a file is handed to the kernel (it gives twice
// this, within net.core.wmem_max).
constexpr int FILE_SEND_BUFFER = 4 << 20;

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

enum class Framing { length, chunked, none };

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The content-length a handler declared, when every such header agrees on
// one readable number.
std::optional<std::uint64_t> declared_length(const Response& resp) {
  std::optional<std::uint64_t> length;
  for (const auto& f : resp.headers) {
    if (!iequals(f.name, "content-length")) continue;
    auto n = parse_u64(f.value);
    if (!n || f.value.front() == '+' || (length && *length != *n)) return std::nullopt;
    length = n;
  }
  return length;
}

// Status line and headers. With Framing::length a `content-length` is added
// unless the handler set one itself or the status forbids a body.
void append_head(std::string& out, const Response& resp, std::size_t body_size, bool close, bool keep_alive_10,
                 Framing framing = Framing::length) {
  out += "HTTP/1.1 ";
  append_number(out, resp.status);
  out += ' ';
  out += reason_phrase(resp.status);
  out += "\r\n";
  if (!resp.content_type.empty()) {
    out += "content-type: ";
    out += resp.content_type;
    out += "\r\n";
  }
  bool has_length = false;
  for (const auto& f : resp.headers) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
    if (iequals(f.name, "content-length")) has_length = true;
  }
  if (framing == Framing::length && !has_length && !bodiless_status(resp.status)) {
    out += "content-length: ";
    append_number(out, body_size);
    out += "\r\n";
  }
  if (framing == Framing::chunked) out += "transfer-encoding: chunked\r\n";
  if (resp.status != 101) {
    out += "date: ";
    out += http_date();
    out += "\r\n";
  }
  if (close) out += "connection: close\r\n";
  else if (keep_alive_10) out += "connection: keep-alive\r\n";
  out += "\r\n";
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(Socket socket, std::string prefix, const RouteTable& router, const Limits& limits)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), router_(router), limits_(limits), in_(prefix) {}

  asio::awaitable<void> run() {
    asio::co_spawn(socket_.get_executor(), watchdog(shared_from_this()), asio::detached);
    co_await serve();
    done_ = true;
    timer_.cancel();
    if (socket_.is_open()) {
      boost::system::error_code ec;
      socket_.shutdown(Socket::shutdown_send, ec);
      socket_.close(ec);
    }
  }

 private:
  // Closes the connection when a request head takes longer than allowed,
  // or a request body stops arriving.
  static asio::awaitable<void> watchdog(std::shared_ptr<Http1Connection> self) {
    while (!self->done_) {
      auto now = std::chrono::steady_clock::now();
      if (self->deadline_ <= now) {
        log::debug(log::HTTP, self->reading_body_ ? "request body stalled" : "request head timeout");
        boost::system::error_code ec;
        self->socket_.close(ec);
        co_return;
      }
      self->watch_until_ = std::min(self->deadline_, now + self->limits_.request_head_timeout);
      self->timer_.expires_at(self->watch_until_);
      co_await self->timer_.async_wait(use_nothrow);
    }
  }

  // The watchdog wakes at least every head timeout; only a deadline before
  // its next wake needs to wake it now.
  void set_deadline(std::chrono::steady_clock::time_point at) {
    deadline_ = at;
    if (at < watch_until_) timer_.cancel();
  }

  // Reads more of a request body; each read that brings bytes moves the
  // deadline on.
  asio::awaitable<bool> read_more_body() {
    bool more = co_await read_more();
    set_deadline(std::chrono::steady_clock::now() + limits_.body_progress_timeout);
    co_return more;
  }

  // Reads more bytes into in_; false on end of stream or error.
  asio::awaitable<bool> read_more() {
    if (!out_.empty() && !co_await flush()) co_return false;
    char* room = in_.prepare(H1_READ_CHUNK);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room, H1_READ_CHUNK), use_nothrow);
    in_.commit(n);
    if (ec) {
      if (ec != asio::error::eof) log::debug(log::HTTP, "read error", {{"error", ec.message()}});
      co_return false;
    }
    co_return n > 0;
  }

  asio::awaitable<bool> flush() {
    if (out_.empty() && pending_body_.empty()) co_return true;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(pending_body_)};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, use_nothrow);
    out_.clear();
    pending_body_ = {};
    pending_keep_.reset();
    if (ec) {
      log::debug(log::HTTP, "write error", {{"error", ec.message()}});
      co_return false;
    }
    co_return true;
  }

  // Runs while a handler or a streamed body is pending: keeps reading the
  // client so that its disconnect is noticed at once. Bytes of a next
  // pipelined request are kept. Returns when the client is gone.
  asio::awaitable<void> watch_client() {
    // Waiting for readability costs no system call until something arrives,
    // unlike a pending read that first tries the socket.
    while (in_.size() < 2 * h1::MAX_HEAD_BYTES) {
      auto [ec] = co_await socket_.async_wait(Socket::wait_read, use_nothrow);
      // Aborted: the other branch finished and cancels this one. Returning
      // here avoids a further wait, which would only throw.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) co_return;  // the client is gone
      boost::system::error_code rec;
      socket_.non_blocking(true, rec);
      char* room = in_.prepare(4096);
      std::size_t n = socket_.read_some(asio::buffer(room, 4096), rec);
      in_.commit(n);
      if (rec == asio::error::would_block) continue;
      if (rec || n == 0) co_return;  // the client is gone
    }
    co_await wait_forever();  // enough buffered; the next request is read later
  }

  asio::awaitable<void> wait_forever() {
    asio::steady_timer t(socket_.get_executor(), asio::steady_timer::time_point::max());
    co_await t.async_wait(use_nothrow);
    // cancelled: the other branch finished first
  }

  // Sends a body pulled from a stream. Returns false when the connection
  // cannot carry another request afterwards.
  asio::awaitable<bool> send_stream(Response& resp, bool close, bool keep_alive_10) {
    BodyStream& stream = *resp.stream;
    auto declared = declared_length(resp);
    bool has_length_header = std::any_of(resp.headers.begin(), resp.headers.end(),
                                         [](const Field& f) { return iequals(f.name, "content-length"); });
    Framing framing = Framing::none;
    if (!has_length_header && req_.version == Version::http11) framing = Framing::chunked;
    // Without a trustworthy length or chunked coding, the end of the body is
    // the end of the connection.
    if (framing == Framing::none && !declared) close = true;
    append_head(out_, resp, 0, close, keep_alive_10, framing);
    if (!co_await flush()) co_return false;

    std::uint64_t sent = 0;
    while (true) {
      std::string_view piece = co_await stream.next();
      if (piece.empty()) break;
      if (declared) {
        if (sent >= *declared) break;
        piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *declared - sent)));
      }
      sent += piece.size();
      if (framing == Framing::chunked) {
        char size[20];
        auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
        out_.append(size, end);
        out_ += "\r\n";
        std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(piece), asio::buffer("\r\n", 2)};
        auto [wec, n] = co_await asio::async_write(socket_, bufs, use_nothrow);
        out_.clear();
        if (wec) co_return false;
      } else {
        auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(piece), use_nothrow);
        if (wec) co_return false;
      }
    }
    if (framing == Framing::chunked) {
      // An incomplete body ends without the last chunk, so the client can
      // tell it was cut short.
      if (stream.cut_short()) co_return false;
      out_ += "0\r\n\r\n";
      if (!co_await flush()) co_return false;
    }
    if (declared && sent < *declared) co_return false;
    co_return !close;
  }

  // What is gathered in out_ (the head), then `size` bytes of a file handed
  // to the kernel: its pages go into the socket without being copied.
  asio::awaitable<bool> send_file(const Body::FileCopy& copy, std::size_t size) {
    if (!co_await flush()) co_return false;
    boost::system::error_code ec;
    socket_.native_non_blocking(true, ec);
    // The socket may queue the whole file while it goes out: a few large
    // system calls instead of one per 200 KiB, and the queued pages are the
    // memory file's own (no copy). The usual limit comes back afterwards, so
    // answers that are copied into the socket stay bounded by it.
    const int fd = socket_.native_handle();
    int usual = 0;
    socklen_t usual_size = sizeof usual;
    const bool raised = ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &usual, &usual_size) == 0 &&
                        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &FILE_SEND_BUFFER, sizeof FILE_SEND_BUFFER) == 0;
    off_t offset = static_cast<off_t>(copy.offset);
    while (size > 0) {
      ssize_t n = ::sendfile(fd, copy.fd, &offset, size);
      if (n > 0) {
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto [wec] = co_await socket_.async_wait(Socket::wait_write, use_nothrow);
        if (wec) co_return false;
        continue;
      }
      if (n < 0) log::debug(log::HTTP, "write error", {{"error", os_error_text(errno)}});
      co_return false;
    }
    if (raised) {
      int half = usual / 2;  // the kernel reports twice what was asked for
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
    }
    co_return true;
  }

  asio::awaitable<void> answer_error(unsigned status) {
    Response r;
    r.status = static_cast<std::uint16_t>(status);
    append_head(out_, r, 0, true, false);
    co_await flush();
  }

  // Reads the request body into req_.body, keeping at most `limit` bytes.
  // A body that is dropped anyway is not read past the discard size: the
  // answer cannot depend on it, so it is given at once and the connection
  // closed afterwards (close_after_body_).
  asio::awaitable<bool> read_body(const h1::HeadInfo& info, std::size_t limit) {
    if (!info.chunked && info.content_length == 0) co_return true;
    const std::uint64_t unread_limit = std::max(limit, limits_.discard_body_bytes);
    if (!info.chunked && info.content_length > unread_limit) {
      req_.body_over_limit = true;
      close_after_body_ = true;
      co_return true;
    }
    reading_body_ = true;
    set_deadline(std::chrono::steady_clock::now() + limits_.body_progress_timeout);
    struct BodyRead {
      Http1Connection& c;
      ~BodyRead() {
        c.reading_body_ = false;
        c.deadline_ = std::chrono::steady_clock::time_point::max();
      }
    } body_read{*this};
    if (info.expect_continue && req_.version == Version::http11 && in_.empty()) {
      out_ += "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await flush()) co_return false;
    }
    bool keep = true;
    auto take = [&](std::string_view bytes) {
      if (!keep) return;
      if (req_.body.size() + bytes.size() > limit) {
        keep = false;
        req_.body.clear();
        req_.body.shrink_to_fit();
        req_.body_over_limit = true;
        return;
      }
      req_.body.append(bytes);
    };
    if (!info.chunked) {
      std::uint64_t remaining = info.content_length;
      if (remaining > limit) {
        keep = false;
        req_.body_over_limit = true;
      } else {
        req_.body.reserve(static_cast<std::size_t>(remaining));
      }
      while (true) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in_.size()));
        take(in_.data().substr(0, n));
        in_.consume(n);
        remaining -= n;
        if (remaining == 0) co_return true;
        if (!co_await read_more_body()) co_return false;
      }
    }
    h1::ChunkedDecoder decoder;
    std::string chunk;
    std::uint64_t seen = 0;
    while (true) {
      std::size_t used = 0;
      chunk.clear();
      auto status = decoder.feed(in_.data(), &chunk, used);
      in_.consume(used);
      take(chunk);
      seen += chunk.size();
      if (status == h1::ChunkedDecoder::Status::done) co_return true;
      if (status == h1::ChunkedDecoder::Status::bad) {
        co_await answer_error(400);
        co_return false;
      }
      if (seen > unread_limit) {
        close_after_body_ = true;
        co_return true;
      }
      if (!co_await read_more_body()) co_return false;
    }
  }

  asio::awaitable<void> serve() {
    h1::HeadInfo info;
    while (true) {
      // Wait for a complete request head.
      set_deadline(std::chrono::steady_clock::now() + limits_.request_head_timeout);
      h1::ParseStatus status;
      while ((status = h1::parse_head(in_.data(), req_, info)) ==
             h1::ParseStatus::incomplete) {
        if (!co_await read_more()) co_return;
      }
      deadline_ = std::chrono::steady_clock::time_point::max();
      if (status == h1::ParseStatus::bad_request) co_return co_await answer_error(400);
      if (status == h1::ParseStatus::too_large) co_return co_await answer_error(431);
      in_.consume(info.head_length);

      req_.upgradable = true;
      const Endpoint& endpoint = router_.route(req_);
      if (!co_await read_body(info, endpoint.body_limit)) co_return;

      // (kept out of a conditional expression: GCC 12 mishandles co_await there)
      Response resp;
      if (endpoint.sync) {
        resp = run_sync(endpoint, req_);
      } else {
        // A client that goes away abandons the handler and whatever backend
        // exchange it has pending.
        auto outcome = co_await (run_async(endpoint, req_) || watch_client());
        if (outcome.index() == 1) co_return;
        resp = std::move(std::get<0>(outcome));
      }
      bool head_only = req_.is_head();

      if (resp.status == 101 && resp.on_upgrade) {
        append_head(out_, resp, 0, false, false);
        if (!co_await flush()) co_return;
        done_ = true;
        timer_.cancel();
        resp.on_upgrade(UpgradedConnection{std::move(socket_), std::string(in_.data())});
        co_return;
      }

      bool close = !info.keep_alive || close_after_body_;
      bool keep_alive_10 = !close && req_.version == Version::http10;
      if (resp.stream && !head_only && !bodiless_status(resp.status)) {
        auto outcome = co_await (send_stream(resp, close, keep_alive_10) || watch_client());
        if (outcome.index() == 1 || !std::get<0>(outcome)) co_return;
        continue;
      }
      resp.stream.reset();
      std::string_view body = head_only ? std::string_view() : resp.body.bytes();
      append_head(out_, resp, resp.body.size(), close, keep_alive_10);
      if (body.size() < COPY_BODY_LIMIT) {
        out_.append(body);
      } else if (const Body::FileCopy& copy = resp.body.file_copy(); copy.fd >= 0) {
        if (!co_await send_file(copy, body.size())) co_return;
      } else {
        pending_keep_ = std::make_shared<Body>(std::move(resp.body));
        pending_body_ = pending_keep_->bytes();
        if (!co_await flush()) co_return;
      }
      if (close) {
        co_await flush();
        co_return;
      }
      // More pipelined bytes waiting: answer them before writing, unless the
      // gathered answers are already large.
      if (in_.empty() || out_.size() >= OUTPUT_FLUSH_BYTES) {
        if (!co_await flush()) co_return;
      }
    }
  }

  Socket socket_;
  asio::steady_timer timer_;
  const RouteTable& router_;
  const Limits& limits_;
  ByteBuffer in_;
  std::string out_;
  std::string_view pending_body_;
  std::shared_ptr<Body> pending_keep_;
  Request req_;
  // When the watchdog closes the connection: the head's deadline, or the
  // body's, moved on by each read that brings bytes.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point watch_until_ = std::chrono::steady_clock::time_point::max();
  bool reading_body_ = false;
  bool close_after_body_ = false;  // the rest of the body was left unread
  bool done_ = false;
};

}  // namespace

Response run_sync(const Endpoint& endpoint, Request& req) {
  try {
    return endpoint.sync(req);
  } catch (const std::exception& e) {
    log::error(log::HTTP, "handler failed", {{"error", e.what()}});
  }
  return Response::text(500, "Internal Server Error");
}

asio::awaitable<Response> run_async(const Endpoint& endpoint, Request& req) {
  std::string failure;
  try {
    co_return co_await endpoint.async(req);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A handler cancelled because its client left (or reset the stream) throws
  // at its next co_await; nobody waits for the answer and nothing failed.
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none)
    log::error(log::HTTP, "handler failed", {{"error", failure}});
  co_return Response::text(500, "Internal Server Error");
}

asio::awaitable<void> serve_http1(Socket socket, std::string prefix, const RouteTable& router, const Limits& limits) {
  auto conn = std::make_shared<Http1Connection>(std::move(socket), std::move(prefix), router, limits);
  co_await conn->run();
}

}  // namespace olve::http
