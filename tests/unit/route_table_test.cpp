/*
 * Checks which endpoint a route table picks for a method and target, by calling the chosen handler
 * directly with no network. The test endpoints echo their name and the captured parameters, so the
 * response body shows both which route won and what it captured. A small helper reduces each
 * response to the status, body and allow header that the tests compare.
 */
#include "http/route_table.hpp"

#include <gtest/gtest.h>

namespace olve::http {
namespace {

// The name is captured by value because the handler runs after this function has returned.
Endpoint answer(std::string name) {
  return {.sync = [name](Request& req) {
    std::string body = name;
    for (auto& [k, v] : req.params) body += " " + std::string(k) + "=" + v;
    return Response::text(200, body);
  }};
}

struct Routed {
  int status;
  std::string body;
  std::string allow;
};

// The same request goes through routing and then the handler, which is how captured parameters
// reach it. Misses and wrong methods must also come back as endpoints with a sync handler.
Routed route(const RouteTable& r, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  Response resp = r.route(req).sync(req);
  std::string allow;
  for (auto& f : resp.headers)
    if (f.name == "allow") allow = f.value;
  return {resp.status, std::string(resp.body.bytes()), allow};
}

TEST(RouteTable, MatchesLiteralsPatternsAndFallback) {
  RouteTable r;
  r.get("/health", answer("health"));
  r.get("/admin", answer("admin"));
  r.get("/admin/", answer("admin/"));
  r.any("/rpc", answer("rpc"));
  r.get("/api/attachment/{id}", answer("attachment"));
  r.get("/static/{*path}", answer("static"));
  // Registered after the wildcard that also covers it, yet it must win.
  r.get("/static/special", answer("literal"));

  // Escapes are decoded after the path is split: "1%2F2" is one segment and gives id=1/2, while
  // "1/2" is two and misses. The wildcard needs at least one character, so "/static/" misses.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, "health"},
      {"GET", "/health?x=1", 200, "health"},
      {"POST", "/health", 405, ""},
      {"CONNECT", "/health", 405, ""},
      {"GET", "/health/", 404, "no route matched"},
      {"GET", "/HEALTH", 404, "no route matched"},
      {"GET", "/admin", 200, "admin"},
      {"GET", "/admin/", 200, "admin/"},
      {"PUT", "/rpc", 200, "rpc"},
      {"DELETE", "/nowhere", 404, "no route matched"},
      {"GET", "/api/attachment/12", 200, "attachment id=12"},
      {"GET", "/api/attachment/a%20b", 200, "attachment id=a b"},
      {"GET", "/api/attachment/", 404, "no route matched"},
      {"GET", "/api/attachment/1/2", 404, "no route matched"},
      {"GET", "/api/attachment/1%2F2", 200, "attachment id=1/2"},
      {"POST", "/api/attachment/1", 405, ""},
      {"GET", "/static/css/chat.css", 200, "static path=css/chat.css"},
      {"GET", "/static//x", 200, "static path=/x"},
      {"GET", "/static/%2e%2e/x", 200, "static path=../x"},
      {"GET", "/static/", 404, "no route matched"},
      {"GET", "/static", 404, "no route matched"},
      {"GET", "/static/special", 200, "literal"},
      {"GET", "http://example/health", 200, "health"},
      {"OPTIONS", "*", 404, "no route matched"},
  };
  for (const auto& c : cases) {
    auto got = route(r, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    if (c.status == 405) {
      // A route added with get() also answers HEAD, so both are listed.
      EXPECT_EQ(got.allow, "GET,HEAD");
    }
  }
}

TEST(RouteTable, MiddlewareRunsForEveryOutcome) {
  RouteTable r;
  int runs = 0;
  r.middleware([&](Request&) { ++runs; });
  r.get("/x", answer("x"));
  // A match, a wrong method and an unknown path, each counted once.
  route(r, "GET", "/x");
  route(r, "POST", "/x");
  route(r, "GET", "/y");
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace olve::http
