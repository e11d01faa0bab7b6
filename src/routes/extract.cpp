/*
 * Reads one named path capture and returns either its value or a ready error response, which the
 * caller sends as it is. A capture the route did not supply gives 500, while text that is not
 * UTF-8 or not a number gives 400.
 */
#include "routes/extract.hpp"

#include "common/text.hpp"

namespace olve::routes {
namespace {

http::Response invalid_url(std::string detail) { return http::Response::text(400, "Invalid URL: " + detail); }

}  // namespace

std::variant<std::uint64_t, http::Response> path_u64(const http::Request& req, std::string_view name) {
  const std::string* value = req.param(name);
  if (!value) return http::Response::text(500, "No path parameter `" + std::string(name) + "`");
  // Checked before parsing because the parse error below quotes the value in its text.
  if (!is_valid_utf8(*value)) return invalid_url("Invalid UTF-8 in `" + std::string(name) + "`");
  if (auto n = parse_u64(*value)) return *n;
  return invalid_url("Cannot parse `" + std::string(name) + "` with value `" + *value + "` to a `u64`");
}

std::variant<std::string, http::Response> path_text(const http::Request& req, std::string_view name) {
  const std::string* value = req.param(name);
  if (!value) return http::Response::text(500, "No path parameter `" + std::string(name) + "`");
  if (!is_valid_utf8(*value)) return invalid_url("Invalid UTF-8 in `" + std::string(name) + "`");
  return *value;
}

}  // namespace olve::routes
