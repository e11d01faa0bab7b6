// The one piece of state shared across requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace olve::routes {

struct AppState : std::enable_shared_from_this<AppState> {
  std::optional<std::string> dist;  // --dist: directory of a single-page application build
  std::atomic<std::uint64_t> active_ws_connections{0};
};

}  // namespace olve::routes
