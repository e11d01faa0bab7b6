// HTTP/2 by prior knowledge on top of nghttp2: the session does the framing,
// flow control and protocol checks; this file moves bytes between it and the
// socket and turns complete streams into requests for the router. Streams of
// one connection are served concurrently.
#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/awaitable.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"

namespace asio = boost::asio;

namespace olve::http {
namespace {

constexpr std::size_t H2_READ_CHUNK = 16 * 1024;
constexpr std::size_t WRITE_BATCH = 64 * 1024;

struct Stream {
  std::int32_t id = 0;
  Request req;
  const Endpoint* endpoint = nullptr;
  Response resp;
  std::string_view body;  // what is left to send of the current piece
  bool closed = false;
  bool dispatched = false;
  // Cancels the handler or body stream still working for this stream when
  // the client resets it or the connection ends.
  asio::cancellation_signal cancel;
  bool busy = false;        // a handler or a body fetch is pending
  bool fetching = false;    // a piece of a streamed body is being fetched
  bool stream_ended = false;
  // Until dispatched: when the request last made progress (head, body data).
  std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(Socket socket, const RouteTable& router, const Limits& limits)
      : socket_(std::move(socket)),
        wake_(socket_.get_executor()),
        watch_(socket_.get_executor()),
        router_(router),
        limits_(limits) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string prefix) {
    if (!start()) co_return;
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), writer(self), asio::detached);
    asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);

    std::string buf = std::move(prefix);
    while (!closing_) {
      if (!buf.empty()) {
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
        if (rv < 0) {
          log::debug(log::HTTP, "http2 receive error", {{"error", nghttp2_strerror(static_cast<int>(rv))}});
          break;
        }
        signal_writer();
        if (!nghttp2_session_want_read(session_)) break;
      }
      buf.resize(H2_READ_CHUNK);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) {
        if (ec != asio::error::eof) log::debug(log::HTTP, "read error", {{"error", ec.message()}});
        reader_gone_ = true;
        break;
      }
      buf.resize(n);
    }
    // Let the writer send what the session still has (a GOAWAY, last answers).
    closing_ = true;
    cancel_all();
    signal_writer();
    watch_.cancel();
  }

 private:
  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.http2_stream_window)},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // Ends the connection with GOAWAY when it has had no open stream for the
  // idle timeout, or when a request stopped making progress (its body no
  // longer arrives) for the body timeout.
  static asio::awaitable<void> watchdog(std::shared_ptr<Http2Connection> self) {
    auto& c = *self;
    auto period = std::max<std::chrono::steady_clock::duration>(
        std::min<std::chrono::steady_clock::duration>(c.limits_.body_progress_timeout, c.limits_.http2_idle_timeout) / 4,
        std::chrono::milliseconds(5));
    while (!c.closing_) {
      c.watch_.expires_after(period);
      co_await c.watch_.async_wait(use_nothrow);
      if (c.closing_) break;
      auto now = std::chrono::steady_clock::now();
      const char* reason = nullptr;
      if (c.streams_.empty()) {
        if (now - c.idle_since_ >= c.limits_.http2_idle_timeout) reason = "http2 connection idle";
      } else {
        for (const auto& [id, s] : c.streams_)
          if (!s->dispatched && now - s->progress >= c.limits_.body_progress_timeout) reason = "request body stalled";
      }
      if (!reason) continue;
      log::debug(log::HTTP, reason);
      nghttp2_session_terminate_session(c.session_, NGHTTP2_NO_ERROR);
      c.signal_writer();
      break;
    }
  }

  void signal_writer() {
    wake_pending_ = true;
    wake_.cancel();
  }

  static asio::awaitable<void> writer(std::shared_ptr<Http2Connection> self) {
    auto& c = *self;
    std::string out;
    while (true) {
      c.wake_pending_ = false;
      bool failed = false;
      while (out.size() < WRITE_BATCH) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(c.session_, &data);
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty() && !c.reader_gone_) {
        auto [ec, n] = co_await asio::async_write(c.socket_, asio::buffer(out), use_nothrow);
        out.clear();
        if (ec) break;
        continue;
      }
      out.clear();
      if (failed) break;
      if (c.closing_ || (!nghttp2_session_want_read(c.session_) && !nghttp2_session_want_write(c.session_))) break;
      if (c.wake_pending_) continue;
      c.wake_.expires_at(asio::steady_timer::time_point::max());
      co_await c.wake_.async_wait(use_nothrow);
    }
    boost::system::error_code ec;
    c.socket_.shutdown(Socket::shutdown_both, ec);
    c.socket_.close(ec);
    c.closing_ = true;
  }

  // The raw pointers the nghttp2 callbacks see cannot dangle: `user` is this
  // connection, which owns the nghttp2 session and deletes it in its
  // destructor; a stream's pointer (from here, or a data provider's
  // `source.ptr`) is used only while nghttp2 still knows the stream, and the
  // stream stays in `streams_` until nghttp2 reports it closed.
  Stream* stream_of(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->req.version = Version::http2;
    c->streams_.emplace(s->id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* c = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* s = c->stream_of(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method.assign(v);
    } else if (n == ":path") {
      s->req.target.assign(v);
    } else if (n == ":authority") {
      s->req.headers.add("host", v);  // the origin rule reads it as Host
    } else if (!n.empty() && n.front() == ':') {
      // :scheme and :protocol play no part in routing
    } else {
      s->req.headers.add(n, v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* c = static_cast<Http2Connection*>(user);
    Stream* s = c->stream_of(stream_id);
    if (!s) return 0;
    s->progress = std::chrono::steady_clock::now();
    if (!s->endpoint || s->req.body_over_limit) return 0;
    if (s->req.body.size() + len > s->endpoint->body_limit) {
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      s->req.body_over_limit = true;
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c->stream_of(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      s->endpoint = &c->router_.route(s->req);
    if (!s->endpoint || s->dispatched) return 0;
    // A route that takes no body answers as soon as the head is complete:
    // some clients (an extended CONNECT) keep the stream open until then.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || s->endpoint->body_limit == 0) c->dispatch(s->id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto* c = static_cast<Http2Connection*>(user);
    auto it = c->streams_.find(stream_id);
    if (it != c->streams_.end()) {
      auto s = it->second;
      c->streams_.erase(it);
      if (c->streams_.empty()) c->idle_since_ = std::chrono::steady_clock::now();
      s->closed = true;
      if (s->busy) s->cancel.emit(asio::cancellation_type::terminal);
    }
    return 0;
  }

  // Abandons the work of every open stream (the connection is going away).
  void cancel_all() {
    // nghttp2 may still read the bodies of these streams while the last
    // frames are written, so they stay alive until the connection ends.
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (s->busy) s->cancel.emit(asio::cancellation_type::terminal);
    }
  }

  static ssize_t read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* s = static_cast<Stream*>(source->ptr);
    auto* c = static_cast<Http2Connection*>(user);
    if (!s->body.empty()) {
      std::size_t n = std::min(length, s->body.size());
      std::memcpy(buf, s->body.data(), n);
      s->body.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    if (s->stream_ended) {
      if (s->resp.stream->cut_short()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (!s->fetching) c->fetch_piece(s->id);
    return NGHTTP2_ERR_DEFERRED;
  }

  // Pulls the next piece of a streamed body, then lets nghttp2 send it.
  void fetch_piece(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::shared_ptr<Stream> s = it->second;
    s->fetching = true;
    s->busy = true;
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), s]() -> asio::awaitable<void> {
          // Called from inside nghttp2's read callback: let it return (and
          // defer the stream) before the piece is handed over and resumed.
          co_await asio::post(self->socket_.get_executor(), asio::use_awaitable);
          std::string_view piece = co_await s->resp.stream->next();
          s->fetching = false;
          s->busy = false;
          if (s->closed || self->closing_) co_return;
          s->body = piece;
          if (piece.empty()) s->stream_ended = true;
          nghttp2_session_resume_data(self->session_, s->id);
          self->signal_writer();
        },
        asio::bind_cancellation_slot(s->cancel.slot(), asio::detached));
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                        std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s->body.size());
    std::memcpy(buf, s->body.data(), n);
    s->body.remove_prefix(n);
    if (s->body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::shared_ptr<Stream> s = it->second;
    s->dispatched = true;
    if (s->endpoint->sync) {
      s->resp = run_sync(*s->endpoint, s->req);
      submit(*s);
      return;
    }
    s->busy = true;
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), s]() -> asio::awaitable<void> {
          Response resp = co_await run_async(*s->endpoint, s->req);
          s->busy = false;
          if (s->closed || self->closing_) co_return;
          s->resp = std::move(resp);
          self->submit(*s);
          self->signal_writer();
        },
        asio::bind_cancellation_slot(s->cancel.slot(), asio::detached));
  }

  void submit(Stream& s) {
    const Response& r = s.resp;
    char status[8];
    auto [end, ec] = std::to_chars(status, status + sizeof status, r.status);
    std::size_t status_len = static_cast<std::size_t>(end - status);
    std::vector<std::string> lowered;  // header names must be lower case on HTTP/2
    lowered.reserve(r.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(r.headers.size() + 4);
    auto add = [&](std::string_view n, std::string_view v) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::string_view(status, status_len));
    if (!r.content_type.empty()) add("content-type", r.content_type);
    bool has_length = false;
    for (const auto& f : r.headers) {
      std::string& name = lowered.emplace_back(f.name);
      for (char& ch : name) ch = ascii_lower(ch);
      if (name == "content-length") has_length = true;
      // connection-specific headers are not allowed on HTTP/2
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade") continue;
      add(name, f.value);
    }
    char length[24];
    bool bodiless_status = r.status < 200 || r.status == 204 || r.status == 304;
    if (!has_length && !bodiless_status && !r.stream) {
      auto [lend, lec] = std::to_chars(length, length + sizeof length, r.body.size());
      add("content-length", std::string_view(length, static_cast<std::size_t>(lend - length)));
    }
    add("date", http_date());

    bool no_body = s.req.is_head() || bodiless_status;
    if (r.stream && !no_body) {
      s.body = {};
      nghttp2_data_provider provider{};
      provider.source.ptr = &s;
      provider.read_callback = read_stream;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
      return;
    }
    s.resp.stream.reset();
    s.body = no_body ? std::string_view() : r.body.bytes();
    if (s.body.empty()) {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider{};
      provider.source.ptr = &s;
      provider.read_callback = read_body;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
    }
  }

  Socket socket_;
  asio::steady_timer wake_;
  asio::steady_timer watch_;
  const RouteTable& router_;
  const Limits& limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool wake_pending_ = false;
  bool closing_ = false;
  bool reader_gone_ = false;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

}  // namespace

asio::awaitable<void> serve_http2(Socket socket, std::string prefix, const RouteTable& router, const Limits& limits) {
  auto conn = std::make_shared<Http2Connection>(std::move(socket), router, limits);
  co_await conn->run(std::move(prefix));
}

}  // namespace olve::http
