/*
 * Moves events from a Unix socket to the sessions of their recipients. The run loop connects,
 * reads until the stream ends or fails, sleeps and connects again. While connected, the reader
 * cuts length-prefixed frames out of one buffer, decodes them into a batch and awaits
 * publish_batch before it reads on. With several shards, that batch is shared read-only between
 * their threads, and a countdown kept on the reader's own thread tells when the others have
 * finished.
 */
#include "event_subscriber/subscriber.hpp"

#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/awaitable.hpp"
#include "common/log.hpp"
#include "common/socket_dir.hpp"
#include "common/text.hpp"
#include "http/byte_buffer.hpp"

namespace asio = boost::asio;

namespace olve::event_subscriber {
namespace {

// The big-endian length in front of each frame (at least 4 bytes given).
std::size_t length_prefix(std::string_view bytes) {
  // Unsigned bytes keep a value of 0x80 or more from turning negative and setting the upper bits;
  // 00 01 00 02 gives 65538.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
}

std::string read_error_text(const boost::system::error_code& ec) {
  // Asio's eof is not an errno value, so it gets its own text instead of going through
  // os_error_text.
  if (ec == asio::error::eof) return "early eof";
  return os_error_text(ec.value());
}

}  // namespace

std::string events_sock_path() { return socket_dir::events_sock_path(); }

void fanout_to_users(const events::Envelope& envelope, Registry& registry,
                     std::optional<std::size_t> shard) {
  registry.with_sessions([&](auto& map) {
    std::size_t published = 0;
    for (std::uint64_t id : envelope.recipients) {
      auto it = map.find(id);
      // Recipients without a session are skipped; with a shard given, so are those that another
      // shard's thread publishes to.
      if (it == map.end() || (shard && it->second.shard != *shard)) continue;
      it->second.session->publish(envelope.event);
      // With 200 sessions published to, this flushes after 64, 128 and 192; the rest wait for the
      // next flush or for the batch's destructor.
      if (++published % 64 == 0) WakeBatch::flush_open();
    }
  });
}

asio::awaitable<void> publish_batch(std::vector<events::Envelope>& envelopes, std::shared_ptr<Registry> registry) {
  auto executor = co_await asio::this_coro::executor;
  const auto& shards = registry->shards();
  if (shards.size() <= 1) {
    // Declared outside the fan-out, so its destructor wakes this thread's listeners after
    // with_sessions has released the registry's read lock.
    WakeBatch wakes(&executor);
    for (const auto& envelope : envelopes) fanout_to_users(envelope, *registry);
    envelopes.clear();
    co_return;
  }
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex, std::size_t n) : done(ex), remaining(n) {}
    asio::steady_timer done;
    std::size_t remaining;  // touched on this thread only
  };
  const std::size_t own_shard = registry->shard_of(executor);
  // Shared and const, because several threads read it at once and the last one to finish frees it.
  auto batch = std::make_shared<const std::vector<events::Envelope>>(std::move(envelopes));
  envelopes.clear();
  // Counts the other shards; this one is done inline below and needs no countdown.
  auto pending = std::make_shared<Pending>(executor, shards.size() - 1);
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (i == own_shard) continue;
    asio::post(shards[i], [batch, registry, i, pending, executor] {
      {
        // The inner scope ends the batch, and so hands over its wake-ups, before completion is
        // reported.
        WakeBatch wakes(&registry->shards()[i]);
        for (const auto& envelope : *batch) fanout_to_users(envelope, *registry, i);
      }
      // The decrement is posted back to the starting executor, so the counter needs no atomic or
      // lock.
      asio::post(executor, [pending] {
        if (--pending->remaining == 0) pending->done.cancel();
      });
    });
  }
  {
    WakeBatch wakes(&executor);
    for (const auto& envelope : *batch) fanout_to_users(envelope, *registry, own_shard);
  }
  // The counter decides, not the timer: if the last shard reported before the wait began, its
  // cancel hit nothing and the loop is not entered.
  while (pending->remaining > 0) {
    pending->done.expires_at(asio::steady_timer::time_point::max());
    co_await pending->done.async_wait(use_nothrow);
  }
}

asio::awaitable<std::optional<std::string>> connect_and_read(std::string path,
                                                              std::shared_ptr<Registry> registry) {
  auto executor = co_await asio::this_coro::executor;
  // An equal length is refused too, since sun_path also has to hold the terminating zero.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return std::string("path must be shorter than SUN_LEN");
  asio::local::stream_protocol::socket socket(executor);
  auto [cec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_nothrow);
  if (cec) co_return os_error_text(cec.value());
  log::info(log::EVENT_SUBSCRIBER, "connected to events.sock", {{"path", path}});

  // Frames are read in large pieces; the complete ones of a piece (up to
  // a limit) are decoded, then published by every shard's thread at once,
  // and the next piece waits until they are all done (the backend's writes
  // are held back by the socket meanwhile).
  constexpr std::size_t read_chunk = 64 * 1024;
  constexpr std::size_t envelopes_per_turn = 64;
  http::ByteBuffer in;
  std::vector<events::Envelope> envelopes;
  while (true) {
    envelopes.clear();
    while (in.size() >= 4 && envelopes.size() < envelopes_per_turn) {
      std::size_t length = length_prefix(in.data());
      // An oversized length just stops the decoding here, so the good frames ahead of it are still
      // published before the check further down ends the connection.
      if (length > MAX_ENVELOPE_SIZE || in.size() < 4 + length) break;
      auto decoded = events::decode_envelope(in.data().substr(4, length));
      in.consume(4 + length);
      if (!decoded) {
        log::warn(log::EVENT_SUBSCRIBER, "malformed envelope on events.sock; dropping", {{"error", decoded.error().text}});
      } else {
        envelopes.push_back(std::move(*decoded));
      }
    }
    if (!envelopes.empty()) {
      co_await publish_batch(envelopes, registry);
      continue;  // more may be complete already
    }

    // Nothing complete: an oversized frame ends the connection at once;
    // otherwise read, with room for a whole frame when its length is known
    // (a large frame's buffer is not kept afterwards).
    std::size_t want = read_chunk;
    if (in.size() >= 4) {
      std::size_t length = length_prefix(in.data());
      if (length > MAX_ENVELOPE_SIZE)
        co_return "envelope size " + std::to_string(length) + " exceeds MAX_ENVELOPE_SIZE " +
            std::to_string(MAX_ENVELOPE_SIZE);
      // Cannot wrap: a complete frame would have been consumed above. With length 100000 and 10
      // bytes buffered, this asks for 99994 instead of 65536.
      want = std::max(want, 4 + length - in.size());
    }
    if (in.empty()) in.release_if_large(4 * read_chunk);
    char* room = in.prepare(want);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room, want), use_nothrow);
    in.commit(n);
    if (ec) {
      // Bytes left in the buffer mean the stream stopped inside a frame, which is reported as an
      // early eof.
      if (ec == asio::error::eof && in.empty()) co_return std::nullopt;
      co_return read_error_text(ec);
    }
  }
}

asio::awaitable<void> run(std::shared_ptr<Registry> registry, Backoff config) {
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
    // Doubles after each wait up to the maximum: from 1 s with a maximum of 5 s, the waits are 1,
    // 2, 4, 5, 5. A clean end starts again at the initial value; an error does not.
    backoff = std::min(backoff * 2, config.max);
  }
}

}  // namespace olve::event_subscriber
