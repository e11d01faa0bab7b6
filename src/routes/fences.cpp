/*
 * Decides whether a request's Origin is acceptable and supplies the security headers of answers.
 * Origins are compared as plain strings, so the Origin header, the address the request was sent to
 * and the configured list all go through the same normalisation first. The content policies are
 * built once from the page templates and the frame-ancestors sources, which must be set before
 * that; requests then only pick a finished policy.
 */
#include "routes/fences.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace olve::routes {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first element of a comma-separated header value (proxies append).
std::string_view first_item(std::string_view value) { return trim(value.substr(0, value.find(','))); }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '[' ||
         c == ']' || c == ':';
}

// "host[:port]" in lower case without the scheme's default port.
std::optional<std::string> normalise_authority(std::string_view scheme, std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string host;
  host.reserve(authority.size());
  for (char c : authority) {
    char l = ascii_lower(c);
    if (!host_char(l)) return std::nullopt;
    host.push_back(l);
  }
  std::string_view default_port = scheme == "https" ? ":443" : ":80";
  // The colon in the suffix matters: under http "example.com:80" becomes "example.com" while
  // "example.com:8080" stays whole. A bare ":80" becomes empty and is refused below.
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  if (host.empty() || host.front() == ':') return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> normalise_origin(std::string_view text) {
  text = trim(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, sep)) scheme.push_back(ascii_lower(c));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);  // an origin written as a URL
  auto host = normalise_authority(scheme, rest);
  if (!host) return std::nullopt;
  return scheme + "://" + *host;
}

std::optional<std::string> presented_origin(const http::Headers& headers) {
  std::string scheme = "http";
  if (const std::string* proto = headers.find("x-forwarded-proto")) {
    std::string p;
    for (char c : first_item(*proto)) p.push_back(ascii_lower(c));
    // Any other forwarded value leaves the scheme at http.
    if (p == "https") scheme = p;
  }
  const std::string* host = headers.find("x-forwarded-host");
  // An empty forwarded host counts as absent, so Host decides.
  if (!host || first_item(*host).empty()) host = headers.find("host");
  if (!host) return std::nullopt;
  auto authority = normalise_authority(scheme, first_item(*host));
  if (!authority) return std::nullopt;
  return scheme + "://" + *authority;
}

// An empty result lets the request go on, which includes a request without an Origin header. An
// Origin that can't be normalised is refused without consulting the allowed list.
std::optional<http::Response> Fences::refuse_cross_origin(const http::Request& req) const {
  const std::string* origin = req.headers.find("origin");
  if (!origin) return std::nullopt;
  auto given = normalise_origin(*origin);
  if (given) {
    // given holds a value here, so a request whose own host is missing or malformed can't match by
    // two empty optionals being equal.
    if (given == presented_origin(req.headers)) return std::nullopt;
    for (const auto& allowed : allowed_origins)
      if (*given == allowed) return std::nullopt;
  }
  log::warn(log::ROUTES, "Cross-origin request refused",
            {{"origin", log::outside_text(*origin)}, {"path", log::outside_text(req.path())}});
  return http::Response::text(403, "cross-origin request refused");
}

std::string page_policy(const PageTemplate& page, std::string_view frame_ancestors) {
  std::string p = "script-src 'self'";
  if (!page.script_hashes.empty()) {
    p += ' ';
    p += page.script_hashes;
  }
  // Hashes alone don't cover event handler attributes; 'unsafe-hashes' extends them to those, so
  // it is added only for a page that has such handlers.
  if (!page.handler_hashes.empty()) {
    p += " 'unsafe-hashes' ";
    p += page.handler_hashes;
  }
  // Inline styles stay: the markup's style attributes, the scripts' own
  // and Mermaid's diagrams carry them; style sheets come from the server.
  p += "; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors ";
  p += frame_ancestors;
  return p;
}

// Copies frame_ancestors into each policy, so a later change to it has no effect until this runs
// again.
void Fences::build_policies() {
  chat_policy = page_policy(ChatTemplate, frame_ancestors);
  editor_policy = page_policy(EditorTemplate, frame_ancestors);
  admin_policy = page_policy(IndexTemplate, frame_ancestors);
  dist_policy = "object-src 'none'; base-uri 'self'; frame-ancestors " + frame_ancestors;
}

// Templates are told apart by address, not content: a copy of ChatTemplate would get the admin
// policy.
const std::string& Fences::policy_of(const PageTemplate& page) const {
  if (&page == &ChatTemplate) return chat_policy;
  if (&page == &EditorTemplate) return editor_policy;
  return admin_policy;
}

// Gives the normalised origins, or the first unusable item as written so that the caller can name
// it. Empty text gives an empty list, and repeated separators are skipped.
std::variant<std::vector<std::string>, std::string> parse_origin_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; };
    while (i < text.size() && is_sep(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    if (start == i) break;
    std::string_view item = text.substr(start, i - start);
    auto origin = normalise_origin(item);
    if (!origin) return std::string(item);
    out.push_back(std::move(*origin));
  }
  return out;
}

// A ";" would end the directive and start another, and a "," would start a second policy. Spaces
// between sources are allowed, tabs are not.
bool valid_frame_ancestors(std::string_view text) {
  if (trim(text).empty()) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E || c == ';' || c == ',') return false;
  return true;
}

void add_page_headers(http::Response& resp, const std::string& policy) {
  resp.headers.push_back({"content-security-policy", policy});
  resp.headers.push_back({"x-content-type-options", "nosniff"});
  resp.headers.push_back({"referrer-policy", "same-origin"});
}

void add_static_headers(http::Response& resp) { resp.headers.push_back({"x-content-type-options", "nosniff"}); }

// The sandbox policy makes a browser that displays the attachment treat it as a foreign origin
// with scripts disabled.
void add_attachment_headers(http::Response& resp) {
  resp.headers.push_back({"x-content-type-options", "nosniff"});
  resp.headers.push_back({"content-security-policy", "sandbox"});
}

}  // namespace olve::routes
