// The one piece of state shared across requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/limits.hpp"
#include "event_subscriber/user_session.hpp"
#include "routes/fences.hpp"
#include "routes/presence.hpp"
#include "routes/socket_places.hpp"

namespace olve::routes {

struct AppState : std::enable_shared_from_this<AppState> {
  // user id -> session of every user with an open WebSocket; also held by
  // the event subscriber.
  std::shared_ptr<event_subscriber::Registry> sessions = std::make_shared<event_subscriber::Registry>();
  std::optional<std::string> dist;  // --dist: directory of a single-page application build
  std::atomic<std::uint64_t> active_ws_connections{0};
  // Upgrades admitted and not yet attached, counted against the per-user cap.
  SocketPlaces ws_places;
  // Each user's presence calls, in order.
  PresenceLine presence;
  // Static files carry validators (ETag, "no-cache") and answer 304 to a
  // matching If-None-Match: --static-revalidate or OLVE_STATIC_REVALIDATE.
  bool static_revalidate = false;
  // The same-origin rule and the headers of pages, static files and
  // attachments; policies built once at start-up.
  Fences fences;
  // Deadlines and caps of the handlers (tests shrink them here).
  Limits limits = LIMITS;
};

}  // namespace olve::routes
