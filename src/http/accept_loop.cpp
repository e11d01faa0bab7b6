#include "http/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/awaitable.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"

namespace asio = boost::asio;

namespace olve::http {
namespace {

constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the detection deadline may touch. The timer's handler holds it by a
// shared reference: once the handler is queued, cancelling the timer cannot
// stop it, so it must never reach into the coroutine's frame, which may be
// gone by the time it runs.
struct DetectionWatch {
  // Cleared by Disarm below before detection returns, while the socket is
  // still the coroutine's: the handler never sees it dangling.
  Socket* socket;
  bool timed_out = false;
};

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, const RouteTable& router, const Limits& limits) {
  // Protocol detection: read until the bytes either are the HTTP/2 preface or
  // cannot become it. A silent client is dropped after the head timeout.
  auto watch = std::make_shared<DetectionWatch>(DetectionWatch{&socket});
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limits.request_head_timeout);
  timer.async_wait([watch](boost::system::error_code ec) {
    if (ec || !watch->socket) return;
    watch->timed_out = true;
    boost::system::error_code ignored;
    watch->socket->cancel(ignored);
  });
  struct Disarm {
    DetectionWatch& watch;
    asio::steady_timer& timer;
    ~Disarm() {
      watch.socket = nullptr;
      timer.cancel();
    }
  };
  std::string prefix;
  bool http2 = false;
  {
    Disarm disarm{*watch, timer};
    while (true) {
      std::size_t old = prefix.size();
      prefix.resize(old + 4096);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(prefix.data() + old, 4096), use_nothrow);
      prefix.resize(old + n);
      if (ec || n == 0 || watch->timed_out) co_return;
      std::size_t cmp = std::min(prefix.size(), H2_PREFACE.size());
      if (std::string_view(prefix).substr(0, cmp) != H2_PREFACE.substr(0, cmp)) break;
      if (prefix.size() >= H2_PREFACE.size()) {
        http2 = true;
        break;
      }
    }
  }
  if (http2)
    co_await serve_http2(std::move(socket), std::move(prefix), router, limits);
  else
    co_await serve_http1(std::move(socket), std::move(prefix), router, limits);
}

asio::awaitable<void> accept_loop(UnixAcceptor& acceptor, std::vector<asio::io_context*> workers,
                                  std::shared_ptr<const RouteTable> router) {
  std::size_t next = 0;
  asio::steady_timer pause(acceptor.get_executor());
  while (true) {
    asio::io_context& target = *workers[next];
    next = (next + 1) % workers.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_nothrow);
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset)
        continue;
      log::error(log::MAIN, "accept error: " + os_error_text(ec.value()));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    // The completion keeps the route table alive while the connection runs.
    asio::co_spawn(target, serve_connection(std::move(socket), *router),
                   [router, log_end = log_escaped_exception(log::Level::debug, log::HTTP, "connection ended")](
                       std::exception_ptr e) { log_end(e); });
  }
}

}  // namespace olve::http
