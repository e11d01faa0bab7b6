/*
 * Parses registered patterns into segments and picks the endpoint for a request. Each route's
 * index is filed under its exact path or, if it has captures, in an ordered list, so a lookup
 * tries the hash map first and then the patterns in registration order. The first path that
 * matches decides the answer: a method it doesn't accept gives the 405 endpoint, and a path that
 * matches nothing gives the fallback.
 */
#include "http/route_table.hpp"

#include <stdexcept>

#include "common/text.hpp"

namespace olve::http {

RouteTable::RouteTable() {
  method_not_allowed_.sync = [](Request&) {
    Response r;
    r.status = 405;
    r.headers.push_back({"allow", "GET,HEAD"});
    return r;
  };
  fallback_.sync = [](Request&) { return Response::text(404, "no route matched"); };
}

void RouteTable::get(const std::string& pattern, Endpoint endpoint) { add(pattern, std::move(endpoint), false); }
void RouteTable::any(const std::string& pattern, Endpoint endpoint) { add(pattern, std::move(endpoint), true); }
void RouteTable::fallback(Endpoint endpoint) { fallback_ = std::move(endpoint); }
void RouteTable::middleware(Middleware m) { middleware_.push_back(std::move(m)); }

void RouteTable::add(const std::string& pattern, Endpoint endpoint, bool any_method) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route must begin with /: " + pattern);
  Route route{{}, std::move(endpoint), any_method};
  bool has_capture = false;
  std::string_view rest = std::string_view(pattern).substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Braces need at least one character between them, so "{}" stays a literal segment.
    // "/files/{*tail}" becomes a literal "files" and a remainder named "tail".
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
      has_capture = true;
      if (seg[1] == '*') {
        if (slash != std::string_view::npos) throw std::invalid_argument("{*name} must end the route: " + pattern);
        route.segments.push_back({Segment::rest, std::string(seg.substr(2, seg.size() - 3))});
      } else {
        route.segments.push_back({Segment::param, std::string(seg.substr(1, seg.size() - 2))});
      }
    } else {
      route.segments.push_back({Segment::literal, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(route));
  // Indexes are kept rather than pointers because routes_ may reallocate as it grows. For a
  // literal path registered twice, emplace keeps the first index.
  if (has_capture)
    patterns_.push_back(routes_.size() - 1);
  else
    literal_.emplace(pattern, routes_.size() - 1);
}

bool RouteTable::match(const Route& route, std::string_view path, Request& req) {
  // path begins with "/"; each segment consumes "/" + text
  std::size_t pos = 0;
  // Captures are stored while matching, so a failed attempt cuts params back to this size;
  // otherwise the next pattern would inherit them.
  std::size_t captures = req.params.size();
  for (const auto& seg : route.segments) {
    if (pos >= path.size() || path[pos] != '/') break;
    ++pos;
    if (seg.kind == Segment::rest) {
      if (pos == path.size()) break;  // a remainder capture needs at least one byte
      req.params.emplace_back(seg.text, percent_decode(path.substr(pos)));
      return true;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view text = path.substr(pos, end - pos);
    if (seg.kind == Segment::literal) {
      if (text != seg.text) break;
    } else {
      if (text.empty()) break;
      req.params.emplace_back(seg.text, percent_decode(text));
    }
    pos = end;
    if (&seg == &route.segments.back()) {
      // The last segment must use up the path: "/users/{id}" takes "/users/7" but not "/users/7/",
      // where one byte is left.
      if (pos == path.size()) return true;
      break;
    }
  }
  req.params.resize(captures);
  return false;
}

const Endpoint& RouteTable::by_method(const Route& route, const Request& req) const {
  if (route.any_method || req.method == "GET" || req.method == "HEAD") return route.endpoint;
  return method_not_allowed_;
}

const Endpoint& RouteTable::route(Request& req) const {
  // The path is read only after the middleware, which may modify the request.
  for (const auto& m : middleware_) m(req);
  std::string_view path = req.path();
  if (auto it = literal_.find(path); it != literal_.end()) return by_method(routes_[it->second], req);
  if (!path.empty() && path.front() == '/') {
    for (std::size_t index : patterns_)
      if (match(routes_[index], path, req)) return by_method(routes_[index], req);
  }
  return fallback_;
}

}  // namespace olve::http
