/*
 * Builds two small JSON documents by hand and wraps them as responses. The health document adds
 * the live connection count to fixed text, the discovery document the base path stored in the
 * request.
 */
#include "routes/metadata.hpp"

#include <charconv>

#include "common/json_writer.hpp"

namespace olve::routes {

// Keys are written in ascending byte order, compact.
std::string health_document(std::uint64_t active_ws_connections) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, active_ws_connections);
  std::string out;
  out.reserve(96);
  out += "{\"active_ws_connections\":";
  out.append(digits, end);
  out += ",\"service\":\"olve_assistance\",\"status\":\"ok\",\"version\":\"0.5.0\"}";
  return out;
}

std::string discovery_document(std::string_view base_path) {
  std::string out;
  out.reserve(224 + base_path.size());
  out += "{\"base_path\":";
  // The literals around this value carry no quotes, so append_string has to supply them.
  json::append_string(out, base_path);
  out +=
      ",\"description\":\"Web-based administration interface for Olve Assistance\",\"name\":\"olve_assistance\","
      "\"protocol\":\"ui\",\"socket\":\"ui\",\"title\":\"Olve Assistance Admin Dashboard\",\"version\":\"0.5.0\"}";
  return out;
}

http::Response health(const AppState& state) {
  // Relaxed order suffices because the count is reported alone and no other data is read on the
  // strength of it.
  return http::Response::json(health_document(state.active_ws_connections.load(std::memory_order_relaxed)));
}

http::Response olveservice_discovery(const http::Request& req) {
  return http::Response::json(discovery_document(req.base_path));
}

}  // namespace olve::routes
