// The event subscriber: one task for the life of the process that reads
// length-prefixed envelopes from the backend's events.sock and hands each
// event to the sessions of its recipients, reconnecting with back-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/limits.hpp"
#include "event_subscriber/user_session.hpp"

namespace olve::event_subscriber {

inline constexpr std::uint32_t MAX_ENVELOPE_SIZE = LIMITS.max_envelope_size;
inline constexpr std::chrono::seconds INITIAL_BACKOFF = LIMITS.initial_backoff;
inline constexpr std::chrono::seconds MAX_BACKOFF = LIMITS.max_backoff;

struct Backoff {
  std::chrono::nanoseconds initial = INITIAL_BACKOFF;
  std::chrono::nanoseconds max = MAX_BACKOFF;
};

std::string events_sock_path();

// Ends normally (nothing) when the backend closed at a frame boundary,
// otherwise with the error text.
boost::asio::awaitable<std::optional<std::string>> connect_and_read(std::string path,
                                                                     std::shared_ptr<Registry> registry);

// Publishes the event to the sessions of its recipients (those of one
// shard only, when given).
void fanout_to_users(const events::Envelope& envelope, Registry& registry,
                     std::optional<std::size_t> shard = std::nullopt);

// Publishes a batch of decoded envelopes, in order: every shard's thread
// publishes to its own sessions, at the same time; done when all have
// finished. Empties `envelopes`. The one way events reach sessions, whatever
// their source.
boost::asio::awaitable<void> publish_batch(std::vector<events::Envelope>& envelopes,
                                           std::shared_ptr<Registry> registry);

// Never returns.
boost::asio::awaitable<void> run(std::shared_ptr<Registry> registry, Backoff backoff = {});

}  // namespace olve::event_subscriber
