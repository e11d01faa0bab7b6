/*
 * Backs a request that is filled, read and then emptied for reuse, and supplies two texts for a
 * response head. Headers go into slots that outlive a reset, so the logical count, not the
 * vector's size, says which are current. The target is kept as received, and path and query are
 * cut from it on demand as views that become stale once the target changes.
 */
#include "common/http/message.hpp"

#include <ctime>

#include "common/text.hpp"

namespace olve::http {

void Headers::add(std::string_view name, std::string_view value) {
  // Grow only when every slot is in use; otherwise an old slot is overwritten and its strings keep
  // their capacity. Pointers from find() therefore don't survive a later add() that reallocates,
  // or reuse of their slot.
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name.assign(name);
  f.value.assign(value);
}

const std::string* Headers::find(std::string_view name) const {
  // Stop at size_, not fields_.size(): slots past it still hold headers of an earlier request.
  for (std::size_t i = 0; i < size_; ++i)
    if (iequals(fields_[i].name, name)) return &fields_[i].value;
  return nullptr;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // absolute-form: scheme://authority/path
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // Without a "?" find() returns npos, and substr then keeps everything.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
  for (auto& [n, v] : params)
    if (n == name) return &v;
  return nullptr;
}

void Request::reset() {
  // Each field must be put back here, or its value would leak into the next request on the
  // connection.
  version = Version::http11;
  method.clear();
  target.clear();
  headers.clear();
  body.clear();
  body_over_limit = false;
  upgradable = false;
  base_path.clear();
  olve_user.reset();
  params.clear();
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status yields an empty phrase, not an error.
    default: return "";
  }
}

std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    // gmtime_r fills a local tm, so threads don't share a result buffer. The text takes 29
    // characters and a terminator, which fits in 32.
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  // The view points into this thread's buffer; a call in a later second overwrites it, so copy it
  // to keep it.
  return text;
}

}  // namespace olve::http
