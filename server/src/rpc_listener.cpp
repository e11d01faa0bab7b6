/*
 * Serves HTTP on a Unix socket, one request per connection. accept_next starts a serve coroutine
 * for each accepted socket and arms itself again. serve reads the head and then the body, passes a
 * POST to /rpc on to rpc_answer and other requests to route, and writes the resulting HttpAnswer
 * before the connection closes. A single deadline covers the whole exchange. Connections
 * interleave at the co_await points, so a handler that does not suspend holds up the others on its
 * thread.
 */
#include "rpc_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>

#include "attachment_http.hpp"
#include "limits.hpp"
#include "common/http/http1_parser.hpp"
#include "common/http/message.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace olve::server {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

// One budget for reading the request, running its calls and sending the answer; it is not renewed
// when bytes arrive.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(30);

// Header values pass only when every byte is a tab or printable ASCII.
std::optional<std::string> clean_header(const http::Request& req, std::string_view name) {
  const std::string* v = req.headers.find(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return *v;
}

// For errors found outside a call, where there is no request id to repeat, hence the null.
std::string rpc_error_body(int code, std::string_view message) {
  return olve::json::write(boost::json::object{
      {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", boost::json::object{{"code", code}, {"message", message}}}});
}

HttpAnswer text_answer(unsigned status, std::string body, std::string_view content_type = http::TEXT_PLAIN) {
  HttpAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", std::string(content_type));
  a.body = std::move(body);
  return a;
}

// The answer is held by reference across the write. A temporary is fine as long as the send is
// awaited in the same expression, since it then lives until the write is over.
asio::awaitable<void> send(std::shared_ptr<stream::socket> sock, const HttpAnswer& a, bool head_only) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(http::reason_phrase(a.status)) + "\r\n";
  for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
  // 204 and 304 answers carry no body and so no length. For HEAD the length is still that of the
  // body a GET would receive, though the body is not sent.
  if (a.status != 304 && a.status != 204) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            head_only || a.status == 304 ? asio::const_buffer() : asio::buffer(a.body)};
  boost::system::error_code ec;
  // The error goes into ec rather than being thrown: a client that has gone away leaves nothing
  // more to do than the shutdown below.
  co_await asio::async_write(*sock, buffers, asio::redirect_error(asio::use_awaitable, ec));
  sock->shutdown(stream::socket::shutdown_send, ec);
}

// Only A to Z change, whatever the locale; other bytes are kept.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first value of a list header such as X-Forwarded-Host, trimmed.
std::optional<std::string> first_value(const http::Request& req, std::string_view name) {
  auto v = clean_header(req, name);
  if (!v) return std::nullopt;
  // Without a comma find returns npos and substr keeps the whole value. "UI , proxy" gives "ui"
  // after trimming and lowering.
  std::string_view t = std::string_view(*v).substr(0, v->find(','));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return lower_ascii(t);
}

// A browser's cross-site POST carries the page's Origin; the page is served
// from the host the front proxy was asked for (X-Forwarded-Host and
// X-Forwarded-Proto when the proxy sets them, else Host). A call without
// Origin does not come from a browser page and is not affected.
bool origin_allowed(const Server& server, const http::Request& req, const std::string& origin) {
  // Both sides are compared in lower case, here and through first_value, because schemes and host
  // names ignore case.
  std::string o = lower_ascii(origin);
  for (const auto& allowed : server.allowed_origins)
    if (lower_ascii(allowed) == o) return true;
  auto sep = o.find("://");
  if (sep == std::string::npos) return false;  // "null" and the like
  std::string scheme = o.substr(0, sep);
  // The port stays part of the host, so an origin on ui:8443 does not match a Host of plain ui.
  std::string host = o.substr(sep + 3);
  auto proto = first_value(req, "x-forwarded-proto");
  auto want = first_value(req, "x-forwarded-host");
  if (!want) want = first_value(req, "host");
  if (!want || host != *want) return false;
  // The scheme is compared only when the proxy reports one; otherwise a matching host is enough.
  return !proto || scheme == *proto;
}

HttpAnswer rpc_method_not_allowed() {
  auto a = text_answer(405, rpc_error_body(code::INVALID_REQUEST, "use POST for JSON-RPC calls"),
                       http::APPLICATION_JSON);
  a.headers.emplace_back("Allow", "POST");
  return a;
}

// POST /rpc. The calls of a batch run one at a time with a pause between
// them, so other connections are served while a long batch runs.
asio::awaitable<HttpAnswer> rpc_answer(Server& server, const http::Request& req) {
  if (auto origin = clean_header(req, "origin"); origin && !origin_allowed(server, req, *origin)) {
    log::warn(LOG_TARGET, "cross-origin call refused",
              {{"origin", *origin}, {"host", first_value(req, "x-forwarded-host").value_or(
                                                 first_value(req, "host").value_or(""))}});
    co_return text_answer(403, "cross-origin request refused\n");
  }
  // The exchange lives in the coroutine frame and keeps its place in the batch across the pauses.
  RpcExchange exchange(server, req.body, clean_header(req, "x-olve-user"));
  while (!exchange.done()) {
    exchange.run_next();
    // Posting puts the rest of the batch behind work that is already waiting. Each call commits on
    // its own, so calls from other connections can change the store between two calls of a batch.
    // After the last call there is no pause.
    if (!exchange.done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  std::string body = exchange.answer();
  // An empty body means the request held notifications only, and these get 204 instead of an empty
  // JSON document.
  if (body.empty()) {
    HttpAnswer a;
    a.status = 204;
    co_return a;
  }
  co_return text_answer(200, std::move(body), http::APPLICATION_JSON);
}

HttpAnswer route(Server& server, const http::Request& req) {
  std::string_view path = req.path();
  // A POST to this path has already gone to rpc_answer, so only other methods arrive here.
  if (path == "/rpc") return rpc_method_not_allowed();
  constexpr std::string_view ATTACHMENT = "/api/attachment/";
  if (path.substr(0, ATTACHMENT.size()) == ATTACHMENT) {
    if (req.method != "GET" && req.method != "HEAD") {
      auto a = text_answer(405, "use GET\n");
      a.headers.emplace_back("Allow", "GET, HEAD");
      return a;
    }
    auto id = parse_u64(path.substr(ATTACHMENT.size()));
    // The bound keeps the cast to int64 below from turning a huge id into a negative one.
    if (!id || *id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return text_answer(400, "invalid attachment id\n");
    // Caught here so that a failed download is answered in plain text; the handler in serve would
    // answer with a JSON-RPC error.
    try {
      return attachment_download(server, clean_header(req, "x-olve-user"), static_cast<std::int64_t>(*id),
                                 clean_header(req, "if-none-match"));
    } catch (const std::exception& e) {
      log::warn(LOG_TARGET, "attachment download failed", {{"error", e.what()}});
      return text_answer(500, "internal error\n");
    }
  }
  return text_answer(404, "not found\n");
}

// The socket is shared with the timer's handler, so it exists until both are finished with it.
asio::awaitable<void> serve(Server& server, std::shared_ptr<stream::socket> sock) {
  asio::steady_timer deadline(sock->get_executor());
  deadline.expires_after(REQUEST_TIME_LIMIT);
  // Closing the socket makes a pending read or write complete with an error, which ends the
  // coroutine. It does not interrupt a call that is running. When the timer is cancelled or
  // destroyed, ec is set and the socket is left alone.
  deadline.async_wait([sock](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock->close(ignored);
    }
  });

  ++server.metrics.requests;
  std::string buffer;
  http::Request req;
  http::h1::HeadInfo info;
  char chunk[64 * 1024];
  boost::system::error_code ec;
  for (;;) {
    // The head is parsed from the start of the buffer after each read, until it is complete. The
    // first pass sees an empty buffer and goes on to read.
    auto status = http::h1::parse_head(buffer, req, info);
    if (status == http::h1::ParseStatus::complete) break;
    if (status == http::h1::ParseStatus::bad_request) {
      co_await send(sock, text_answer(400, "bad request\n"), false);
      co_return;
    }
    if (status == http::h1::ParseStatus::too_large) {
      co_await send(sock, text_answer(431, "request head too large\n"), false);
      co_return;
    }
    std::size_t n = co_await sock->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Covers a client that closes early as well as the deadline; neither gets an answer.
    if (ec) co_return;
    buffer.append(chunk, n);
  }
  // A client that waits for this line would otherwise hold its body back. A declared length above
  // the limit gets no invitation and is refused with 413 further down.
  if (info.expect_continue && !info.chunked && info.content_length <= MAX_REQUEST_BODY) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(*sock, asio::buffer(CONTINUE), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  // Reads do not stop at the end of the head, so the first part of the body may already be in the
  // buffer.
  std::string rest = buffer.substr(info.head_length);
  if (info.chunked) {
    http::h1::ChunkedDecoder decoder;
    std::string body;
    for (;;) {
      std::size_t used = 0;
      auto st = decoder.feed(rest, &body, used);
      rest.erase(0, used);
      if (st == http::h1::ChunkedDecoder::Status::done) break;
      if (st == http::h1::ChunkedDecoder::Status::bad) {
        co_await send(sock, text_answer(400, "bad chunked body\n"), false);
        co_return;
      }
      if (body.size() > MAX_REQUEST_BODY) {
        co_await send(sock,
                      text_answer(413, rpc_error_body(code::INVALID_REQUEST, "request body exceeds the limit of " +
                                                                                 std::to_string(MAX_REQUEST_BODY) +
                                                                                 " bytes"),
                                  http::APPLICATION_JSON),
                      false);
        co_return;
      }
      std::size_t n = co_await sock->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      rest.assign(chunk, n);
    }
    req.body = std::move(body);
  } else {
    // Checked before anything is reserved, so a declared length cannot make the server allocate
    // more than the limit.
    if (info.content_length > MAX_REQUEST_BODY) {
      co_await send(sock,
                    text_answer(413, rpc_error_body(code::INVALID_REQUEST,
                                                    "request body of " + std::to_string(info.content_length) +
                                                        " bytes exceeds the limit of " +
                                                        std::to_string(MAX_REQUEST_BODY) + " bytes"),
                                http::APPLICATION_JSON),
                    false);
      co_return;
    }
    auto want = static_cast<std::size_t>(info.content_length);
    req.body = std::move(rest);
    // Bytes beyond the declared length are dropped; the connection closes after this answer, so no
    // second request is taken from them.
    if (req.body.size() > want) req.body.resize(want);
    req.body.reserve(want);
    while (req.body.size() < want) {
      std::size_t n = co_await sock->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Takes no more than is still needed: with want 10 and 8 bytes present, a read of 5 adds 2.
      req.body.append(chunk, std::min(n, want - req.body.size()));
    }
  }

  HttpAnswer answer;
  // The handler only fills in answer, and the send follows after the block, because co_await is
  // not allowed inside a catch handler.
  try {
    if (req.path() == "/rpc" && req.method == "POST")
      answer = co_await rpc_answer(server, req);
    else
      answer = route(server, req);
  } catch (const std::exception& e) {
    log::warn(LOG_TARGET, "request failed", {{"error", e.what()}});
    answer = text_answer(500, rpc_error_body(code::INTERNAL_ERROR, "internal error"), http::APPLICATION_JSON);
  }
  co_await send(sock, answer, req.method == "HEAD");
  deadline.cancel();
}

}  // namespace

RpcListener::RpcListener(asio::io_context& io, Server& server) : io_(io), server_(server), accept_retry_(io) {}

void RpcListener::listen(UnixAcceptor acceptor) {
  // Set before accept_next, which dereferences it.
  acceptor_ = std::make_unique<UnixAcceptor>(std::move(acceptor));
  accept_next();
}

void RpcListener::accept_next() {
  acceptor_->async_accept([this](boost::system::error_code ec, stream::socket socket) {
    // Tested before any member is used: an aborted accept means the acceptor is closing, and the
    // listener may be going away with it.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto sock = std::make_shared<stream::socket>(std::move(socket));
      // serve takes its own copy of the shared pointer, so the connection goes on independently of
      // this handler.
      asio::co_spawn(io_, serve(server_, sock), asio::detached);
      accept_next();
      return;
    }
    log::error(LOG_TARGET, "rpc.sock accept error: " + ec.message());
    // The pause keeps a lasting error, such as running out of file descriptors, from turning into
    // a busy loop of failing accepts. No accept is pending meanwhile, and a cancelled wait does
    // not start one.
    accept_retry_.expires_after(limits::ACCEPT_RETRY_DELAY);
    accept_retry_.async_wait([this](boost::system::error_code waited) {
      if (!waited) accept_next();
    });
  });
}

}  // namespace olve::server
