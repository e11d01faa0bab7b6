// The route table matcher: exact paths, `{name}` (one non-empty segment) and
// `{*name}` (the non-empty remainder) captures, per-method registration with
// HEAD served by the GET handler, 405 answers and a fallback. Literal paths
// win over patterns. Knows nothing about the protocol that carried a request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/http/message.hpp"

namespace olve::http {

using SyncHandler = std::function<Response(Request&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Exactly one of `sync` and `async` is set. Synchronous handlers answer
// without suspending, which keeps the hot paths free of coroutine frames.
struct Endpoint {
  SyncHandler sync;
  AsyncHandler async;
  std::size_t body_limit = 0;  // request body bytes kept; a longer body is dropped whole
};

using Middleware = std::function<void(Request&)>;

class RouteTable {
 public:
  RouteTable();

  void get(const std::string& pattern, Endpoint endpoint);  // GET and HEAD
  void any(const std::string& pattern, Endpoint endpoint);  // every method
  void fallback(Endpoint endpoint);
  void middleware(Middleware m);

  // Runs the middleware, matches the path and fills the request's captures.
  // The endpoint returned lives as long as the router.
  const Endpoint& route(Request& req) const;

 private:
  struct Segment {
    enum Kind { literal, param, rest } kind;
    std::string text;  // literal text or capture name
  };
  struct Route {
    std::vector<Segment> segments;
    Endpoint endpoint;
    bool any_method;
  };

  void add(const std::string& pattern, Endpoint endpoint, bool any_method);
  const Endpoint& by_method(const Route& route, const Request& req) const;
  static bool match(const Route& route, std::string_view path, Request& req);

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> literal_;  // path -> route index
  std::vector<std::size_t> patterns_;                     // indexes of routes with captures, in order
  std::vector<Route> routes_;
  Endpoint fallback_;
  Endpoint method_not_allowed_;
  std::vector<Middleware> middleware_;
};

}  // namespace olve::http
