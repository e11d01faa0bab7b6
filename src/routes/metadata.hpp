// The health and discovery documents. Neither calls the backend, so both
// answer while the backend is down.
#pragma once

#include <string>

#include "common/http/message.hpp"
#include "routes/app_state.hpp"

namespace olve::routes {

inline constexpr std::string_view SERVICE_NAME = "olve_assistance";
inline constexpr std::string_view SERVICE_VERSION = "0.5.0";

std::string health_document(std::uint64_t active_ws_connections);
std::string discovery_document(std::string_view base_path);

http::Response health(const AppState& state);
http::Response olveservice_discovery(const http::Request& req);

}  // namespace olve::routes
