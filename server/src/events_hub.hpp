// events.sock: the stream of event envelopes. Any number of subscribers may
// connect; every envelope goes to each of them as a 4-byte big-endian length
// followed by the JSON body {"event":{...},"recipients":[...]}. Each
// subscriber has its own bounded queue and writer, so a subscriber that stops
// reading holds up nobody: once its queue is full it is dropped.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/unix_socket.hpp"

namespace olve::server {

inline constexpr std::size_t MAX_ENVELOPE_SIZE = 1048576;

struct HubLimits {
  std::size_t max_frames = 1024;           // queued frames per subscriber
  std::size_t max_bytes = 8 * 1024 * 1024;  // queued bytes per subscriber
};

class EventsHub {
 public:
  EventsHub(boost::asio::io_context& io, HubLimits limits);

  // Starts accepting on the bound socket (bind_unix_socket).
  void listen(UnixAcceptor acceptor);

  // Frames the event for `recipients` and queues it for every subscriber.
  void publish(const std::vector<std::int64_t>& recipients, const boost::json::object& event);

  std::size_t subscriber_count() const { return subscribers_.size(); }
  std::uint64_t published() const { return published_; }
  std::uint64_t dropped_subscribers() const { return dropped_; }

 private:
  struct Subscriber {
    explicit Subscriber(boost::asio::local::stream_protocol::socket s);
    boost::asio::local::stream_protocol::socket socket;
    boost::asio::steady_timer wake;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    bool closed = false;
    std::uint64_t number = 0;
  };
  using SubscriberPtr = std::shared_ptr<Subscriber>;

  void accept_next();
  void start_writer(SubscriberPtr sub);
  void start_watcher(SubscriberPtr sub);
  void drop(const SubscriberPtr& sub, const char* why);

  boost::asio::io_context& io_;
  HubLimits limits_;
  std::unique_ptr<UnixAcceptor> acceptor_;
  // Owned here, not by its own handler: the pause after an accept error.
  boost::asio::steady_timer accept_retry_;
  std::list<SubscriberPtr> subscribers_;
  std::uint64_t published_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t next_number_ = 1;
};

}  // namespace olve::server
