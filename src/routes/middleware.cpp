/*
 * Screens proxy headers byte by byte and stores the results in the request, where later handlers
 * read the base path. Text that fails the screen is treated like a missing header.
 */
#include "routes/middleware.hpp"

namespace olve::routes {

bool usable_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (!value || !usable_header_text(*value)) return std::nullopt;
  return std::string_view(*value);
}

std::string normalise_base_path(std::optional<std::string_view> prefix) {
  if (!prefix) return {};
  std::string_view p = *prefix;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Must follow the trimming: "///" is empty by now, and front() on an empty view is undefined.
  if (p.empty() || p.front() != '/') return {};
  return std::string(p);
}

void base_path_middleware(http::Request& req) {
  req.base_path = normalise_base_path(usable_header(req.headers, "x-forwarded-prefix"));
  if (auto user = usable_header(req.headers, "x-olve-user"))
    req.olve_user.emplace(*user);
  else
    req.olve_user.reset();
}

}  // namespace olve::routes
