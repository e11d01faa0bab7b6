/*
 * Accepts subscribers on a Unix socket and sends each published event to all that are connected,
 * as a length-prefixed JSON frame. publish only queues; a writer coroutine per subscriber drains
 * its queue, and a watcher coroutine notices when the peer leaves. Both, and publish on overflow,
 * end a subscriber through drop. The queues and the subscriber list are shared without a lock, so
 * calls and handlers must not run at the same time, and the hub must outlive its coroutines.
 */
#include "events_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "limits.hpp"
#include "rpc.hpp"

namespace olve::server {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

EventsHub::Subscriber::Subscriber(stream::socket s) : socket(std::move(s)), wake(socket.get_executor()) {
  // The timer serves as a signal, not a clock: it is set never to expire, and cancelling it wakes
  // the waiting writer.
  wake.expires_at(asio::steady_timer::time_point::max());
}

EventsHub::EventsHub(asio::io_context& io, HubLimits limits) : io_(io), limits_(limits), accept_retry_(io) {}

void EventsHub::listen(UnixAcceptor acceptor) {
  acceptor_ = std::make_unique<UnixAcceptor>(std::move(acceptor));
  accept_next();
}

void EventsHub::accept_next() {
  acceptor_->async_accept([this](boost::system::error_code ec, stream::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto sub = std::make_shared<Subscriber>(std::move(socket));
      sub->number = next_number_++;
      subscribers_.push_back(sub);
      log::info(LOG_TARGET, "events subscriber connected",
                {{"subscriber", std::to_string(sub->number)}, {"subscribers", std::to_string(subscribers_.size())}});
      start_writer(sub);
      start_watcher(sub);
      accept_next();
      return;
    }
    log::warn(LOG_TARGET, "events.sock accept failed", {{"error", ec.message()}});
    // The pause keeps an error that persists, such as running out of file descriptors, from
    // turning into a busy loop.
    accept_retry_.expires_after(limits::ACCEPT_RETRY_DELAY);
    accept_retry_.async_wait([this](boost::system::error_code waited) {
      if (!waited) accept_next();
    });
  });
}

void EventsHub::publish(const std::vector<std::int64_t>& recipients, const boost::json::object& event) {
  std::string body;
  body.reserve(256);
  body += "{\"event\":";
  olve::json::append_value(body, event);
  body += ",\"recipients\":[";
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i) body.push_back(',');
    body += std::to_string(recipients[i]);
  }
  body += "]}";
  if (body.size() > MAX_ENVELOPE_SIZE) {
    log::warn(LOG_TARGET, "event too large for events.sock; not sent",
              {{"type", event.contains("type") ? std::string_view(event.at("type").as_string()) : ""},
               {"bytes", std::to_string(body.size())}});
    return;
  }
  // Counts events that fit the size limit, even when nobody is connected.
  ++published_;
  if (subscribers_.empty()) return;
  auto frame = std::make_shared<std::string>();
  frame->reserve(body.size() + 4);
  // The prefix is the body length in 4 bytes, high byte first, without the prefix itself: 300
  // bytes give 0, 0, 1, 44.
  auto n = static_cast<std::uint32_t>(body.size());
  frame->push_back(static_cast<char>((n >> 24) & 0xFF));
  frame->push_back(static_cast<char>((n >> 16) & 0xFF));
  frame->push_back(static_cast<char>((n >> 8) & 0xFF));
  frame->push_back(static_cast<char>(n & 0xFF));
  *frame += body;
  // All queues share this one buffer, so it must not change from here on.
  std::shared_ptr<const std::string> shared = std::move(frame);

  // drop removes from subscribers_, so the full ones are collected first and dropped after the
  // loop over that container.
  std::vector<SubscriberPtr> over;
  for (auto& sub : subscribers_) {
    if (sub->closed) continue;
    // The frame being written still counts, since the writer removes it only after the write.
    // queued_bytes includes the 4-byte prefixes.
    if (sub->queue.size() >= limits_.max_frames || sub->queued_bytes + shared->size() > limits_.max_bytes) {
      over.push_back(sub);
      continue;
    }
    sub->queue.push_back(shared);
    sub->queued_bytes += shared->size();
    sub->wake.cancel();
  }
  for (auto& sub : over) drop(sub, "subscriber is not reading; its queue is full");
}

void EventsHub::drop(const SubscriberPtr& sub, const char* why) {
  if (sub->closed) return;
  // Set before anything else so that a second drop returns at once; closing the socket ends the
  // other coroutine's pending operation, and that coroutine may call drop too.
  sub->closed = true;
  boost::system::error_code ignored;
  sub->socket.shutdown(stream::socket::shutdown_both, ignored);
  sub->socket.close(ignored);
  sub->wake.cancel();
  std::size_t pending = sub->queue.size();
  sub->queue.clear();
  sub->queued_bytes = 0;
  subscribers_.remove(sub);
  // The exact text "closed" marks a normal departure; any other reason counts as a drop and is
  // logged as a warning.
  if (std::string_view(why) != "closed") {
    ++dropped_;
    log::warn(LOG_TARGET, "events subscriber dropped",
              {{"subscriber", std::to_string(sub->number)}, {"reason", why}, {"pending", std::to_string(pending)}});
  } else {
    log::info(LOG_TARGET, "events subscriber disconnected", {{"subscriber", std::to_string(sub->number)}});
  }
}

void EventsHub::start_writer(SubscriberPtr sub) {
  asio::co_spawn(
      io_,
      [this, sub]() -> asio::awaitable<void> {
        while (!sub->closed) {
          if (sub->queue.empty()) {
            boost::system::error_code ec;
            sub->wake.expires_at(asio::steady_timer::time_point::max());
            // Being cancelled is the expected way out, so ec is ignored and the loop looks at
            // closed and the queue again.
            co_await sub->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
          }
          // This copy of the pointer keeps the bytes alive during the write even if drop clears
          // the queue meanwhile.
          auto frame = sub->queue.front();
          boost::system::error_code ec;
          co_await asio::async_write(sub->socket, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
          // Must come before pop_front: drop may have emptied the queue during the write, and
          // popping an empty queue is undefined. Otherwise the front is still this frame, as
          // publish only appends.
          if (sub->closed) break;
          sub->queue.pop_front();
          sub->queued_bytes -= frame->size();
          if (ec) {
            drop(sub, "closed");
            break;
          }
        }
      },
      asio::detached);
}

// Subscribers never send anything; a read that ends tells that they left.
void EventsHub::start_watcher(SubscriberPtr sub) {
  asio::co_spawn(
      io_,
      [this, sub]() -> asio::awaitable<void> {
        char scratch[256];
        for (;;) {
          boost::system::error_code ec;
          co_await sub->socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
          // Also reached when the writer or publish dropped the subscriber, because its socket is
          // then closed; the drop below does nothing in that case.
          if (ec) break;
        }
        drop(sub, "closed");
      },
      asio::detached);
}

}  // namespace olve::server
