// What keeps other sites and hostile input out: the same-origin rule of
// /rpc and /ws/user/{id}, and the response headers that keep pages,
// static files and attachments inert (nosniff, CSP, framing, referrer).
//
// The origin a page has is the one the front proxy presents to the browser:
// X-Forwarded-Proto ("http" or "https") and X-Forwarded-Host when the proxy
// sets them, else the scheme http and the Host header (HTTP/2: :authority).
#pragma once

#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.hpp"
#include "routes/templates.hpp"

namespace olve::routes {

// "scheme://host[:port]" in lower case, without the scheme's default port;
// nothing when the text is not such an origin ("null", a path, user info).
std::optional<std::string> normalise_origin(std::string_view text);

// The page's origin as the proxy presents it; nothing without a host.
std::optional<std::string> presented_origin(const http::Headers& headers);

struct Fences {
  // Further origins whose pages may call /rpc and open /ws (normalised):
  // --allowed-origin, OLVE_ALLOWED_ORIGINS.
  std::vector<std::string> allowed_origins;
  // Sources of the frame-ancestors directive: --frame-ancestors,
  // OLVE_FRAME_ANCESTORS. The admin page is framed by a host page of the
  // same deployment.
  std::string frame_ancestors = "'self'";

  // Content-Security-Policy of each page, built once by build_policies().
  std::string chat_policy, editor_policy, admin_policy;
  // For a single-page application's index, whose scripts are not known.
  std::string dist_policy;

  void build_policies();
  const std::string& policy_of(const PageTemplate& page) const;

  // The 403 answer (and its WARN line) for a request whose Origin names
  // another origin; nothing for a same-origin request or one without Origin.
  std::optional<http::Response> refuse_cross_origin(const http::Request& req) const;
};

// The policy of a page: scripts from the server itself and the page's own
// inline scripts and handlers by hash.
std::string page_policy(const PageTemplate& page, std::string_view frame_ancestors);

// Parses the allowed-origin setting: origins separated by commas or white
// space. The text of the first unreadable one, or the list.
std::variant<std::vector<std::string>, std::string> parse_origin_list(std::string_view text);

// A frame-ancestors value that cannot break out of its directive.
bool valid_frame_ancestors(std::string_view text);

// Headers every page answer carries besides its policy.
void add_page_headers(http::Response& resp, const std::string& policy);
// Static files: no sniffing of the declared type.
void add_static_headers(http::Response& resp);
// Attachments: their bytes are whatever a user uploaded; opened in a tab
// they must not run with the application's origin.
void add_attachment_headers(http::Response& resp);

}  // namespace olve::routes
