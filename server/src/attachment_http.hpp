// GET /api/attachment/{id} on rpc.sock: the attachment's bytes with a strong
// entity tag, or 304 when the client's If-None-Match already names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc.hpp"

namespace olve::server {

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline constexpr std::size_t MAX_ATTACHMENT_BYTES = 25 * 1024 * 1024;

HttpAnswer attachment_download(Server& server, const std::optional<std::string>& identity, std::int64_t id,
                               const std::optional<std::string>& if_none_match);

// Does an If-None-Match value (a list of entity tags, or "*") match `etag`?
// Weak comparison, as RFC 9110 asks for this header.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// Content-Disposition for a file name: an ASCII fallback and the RFC 8187 form.
std::string content_disposition(std::string_view filename, bool inline_view);

}  // namespace olve::server
