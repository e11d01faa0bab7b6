#include "event_subscriber/subscriber.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "socket_dir.hpp"
#include "text.hpp"

namespace asio = boost::asio;

namespace olve::event_subscriber {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return os_error_text(ec.value());
}

}  // namespace

std::string events_sock_path() { return socket_dir::events_sock_path(); }

void fanout_to_users(const events::Envelope& envelope, sessions::Registry& registry) {
  registry.with_sessions([&](auto& map) {
    for (std::uint64_t id : envelope.recipients) {
      auto it = map.find(id);
      if (it != map.end()) it->second->publish(envelope.event);
    }
  });
}

asio::awaitable<std::optional<std::string>> connect_and_read(std::string path,
                                                              std::shared_ptr<sessions::Registry> registry) {
  auto executor = co_await asio::this_coro::executor;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return std::string("path must be shorter than SUN_LEN");
  asio::local::stream_protocol::socket socket(executor);
  auto [cec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_nothrow);
  if (cec) co_return os_error_text(cec.value());
  log::info(log::EVENT_SUBSCRIBER, "connected to events.sock", {{"path", path}});

  std::string body;
  while (true) {
    unsigned char prefix[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), use_nothrow);
    if (ec) {
      if (ec == asio::error::eof && n == 0) co_return std::nullopt;
      co_return read_error_text(ec);
    }
    std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                           (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > MAX_ENVELOPE_SIZE)
      co_return "envelope size " + std::to_string(length) + " exceeds MAX_ENVELOPE_SIZE " +
          std::to_string(MAX_ENVELOPE_SIZE);
    body.resize(length);
    if (length > 0) {
      auto [bec, bn] = co_await asio::async_read(socket, asio::buffer(body), use_nothrow);
      if (bec) co_return read_error_text(bec);
    }
    auto decoded = events::decode_envelope(body);
    if (auto* err = std::get_if<events::DecodeError>(&decoded)) {
      log::warn(log::EVENT_SUBSCRIBER, "malformed envelope on events.sock; dropping", {{"error", err->text}});
      continue;
    }
    fanout_to_users(std::get<events::Envelope>(decoded), *registry);
    if (body.capacity() > 64 * 1024) std::string().swap(body);  // do not keep a large frame's buffer
  }
}

asio::awaitable<void> run(std::shared_ptr<sessions::Registry> registry, Backoff config) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto backoff = config.initial;
  while (true) {
    auto error = co_await connect_and_read(events_sock_path(), registry);
    if (error) {
      log::warn(log::EVENT_SUBSCRIBER, "events.sock reader exited, reconnecting", {{"error", *error}});
    } else {
      log::info(log::EVENT_SUBSCRIBER, "events.sock reader: clean EOF, reconnecting");
      backoff = config.initial;
    }
    timer.expires_after(backoff);
    co_await timer.async_wait(use_nothrow);
    backoff = std::min(backoff * 2, config.max);
  }
}

}  // namespace olve::event_subscriber
