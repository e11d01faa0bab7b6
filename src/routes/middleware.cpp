/*
 * Reads two proxy headers on each request and stores the outcome in req.base_path and
 * req.olve_user. Both values must first pass usable_header; the prefix then goes through
 * normalise_base_path, which cuts trailing slashes and refuses one that browsers would read as
 * another host. Both fields are set afresh on every call.
 */
#include "routes/middleware.hpp"

#include "common/log.hpp"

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

namespace {

bool unsafe_prefix(std::string_view prefix) {
  // Browsers remove tabs from a URL before reading it, so what counts is
  // the prefix without them: "//host" and "/\host" name another host.
  std::size_t seen = 0;
  // The last two characters with tabs left out: in "/a:/<tab>/b" the final slash finds ':' and '/'
  // here, so the prefix is refused.
  char before_last = 0, last = 0;
  for (char c : prefix) {
    if (c == '\t') continue;
    if (seen == 1 && (c == '/' || c == '\\')) return true;
    if (before_last == ':' && last == '/' && c == '/') return true;  // a scheme
    before_last = last;
    last = c;
    ++seen;
  }
  return false;
}

}  // namespace

std::string normalise_base_path(std::optional<std::string_view> prefix, bool* refused) {
  if (!prefix) return {};
  std::string_view p = *prefix;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // A prefix of slashes alone, such as "//", is empty by now and gives "" without counting as
  // refused.
  if (p.empty() || p.front() != '/') return {};
  if (unsafe_prefix(p)) {
    if (refused) *refused = true;
    return {};
  }
  return std::string(p);
}

void base_path_middleware(http::Request& req) {
  auto prefix = usable_header(req.headers, "x-forwarded-prefix");
  bool refused = false;
  req.base_path = normalise_base_path(prefix, &refused);
  // `refused` is set only for a prefix that was present, so *prefix can be read here.
  if (refused) log::warn(log::ROUTES, "Ignored unsafe X-Forwarded-Prefix", {{"prefix", log::outside_text(*prefix)}});
  if (auto user = usable_header(req.headers, "x-olve-user"))
    req.olve_user.emplace(*user);
  else
    req.olve_user.reset();
}

}  // namespace olve::routes
