/*
 * Checks the origin test on requests, the settings behind it, the page policy, the escaping of log
 * text and the count of socket upgrades in flight. The origin cases run whole requests through
 * refuse_cross_origin, which gives either nothing or a finished 403 response. Most tests are
 * tables whose rows do not affect each other, while the socket places test is one sequence in
 * which every take and reset changes what the next line expects.
 */
#include "routes/fences.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "routes/socket_places.hpp"

namespace olve::routes {
namespace {

TEST(Origin, WhatTheProxyPresentsAgainstWhatTheBrowserSends) {
  Fences fences;
  // Matched with its scheme, so the same host over http is still refused.
  fences.allowed_origins = {"https://portal.example.com"};
  struct Case {
    const char* name;
    // A list of pairs, so the headers reach the request in the order written.
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"no Origin: programs and curl", {{"host", "ui.example"}}, false},
      {"same host, scheme http", {{"host", "ui.example:8080"}, {"origin", "http://ui.example:8080"}}, false},
      {"case and the default port do not matter", {{"host", "UI.example"}, {"origin", "HTTP://ui.EXAMPLE:80"}}, false},
      {"another port", {{"host", "ui.example:8080"}, {"origin", "http://ui.example:8081"}}, true},
      {"another host", {{"host", "ui.example"}, {"origin", "http://evil.example"}}, true},
      {"https page behind a TLS proxy",
       {{"host", "olve_ui"}, {"x-forwarded-host", "chat.example.com"}, {"x-forwarded-proto", "https"},
        {"origin", "https://chat.example.com"}},
       false},
      {"default https port",
       {{"x-forwarded-host", "chat.example.com:443"}, {"x-forwarded-proto", "https"},
        {"origin", "https://chat.example.com"}},
       false},
      {"http page where the proxy says https",
       {{"x-forwarded-host", "chat.example.com"}, {"x-forwarded-proto", "https"},
        {"origin", "http://chat.example.com"}},
       true},
      {"Host alone says nothing of the forwarded host",
       {{"host", "chat.example.com"}, {"x-forwarded-host", "olve_ui"}, {"origin", "http://chat.example.com"}},
       true},
      {"the first of several forwarded hosts",
       {{"x-forwarded-host", "chat.example.com, inner.local"}, {"origin", "http://chat.example.com"}},
       false},
      {"an allowed further origin", {{"host", "ui.example"}, {"origin", "https://portal.example.com"}}, false},
      {"allowed origin with another scheme", {{"host", "ui.example"}, {"origin", "http://portal.example.com"}}, true},
      {"opaque origin", {{"host", "ui.example"}, {"origin", "null"}}, true},
      {"no host to compare with", {{"origin", "http://ui.example"}}, true},
      {"user info is no origin", {{"host", "ui.example"}, {"origin", "http://a@ui.example"}}, true},
      {"empty Origin", {{"host", "ui.example"}, {"origin", ""}}, true},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "POST";
    req.target = "/rpc";
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    auto refusal = fences.refuse_cross_origin(req);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    // The first check does not stop the test, so the response is looked at only when there is one.
    if (refusal) {
      EXPECT_EQ(refusal->status, 403) << c.name;
      EXPECT_EQ(refusal->content_type, http::TEXT_PLAIN);
      EXPECT_EQ(refusal->body.bytes(), "cross-origin request refused");
    }
  }
}

TEST(Origin, SettingValues) {
  // Commas and spaces both separate entries. Hosts come back in lower case and a default port is
  // dropped: c.example:443 under https becomes plain c.example.
  auto list = parse_origin_list(" https://a.example,http://B.example:8080  https://c.example:443 ");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(list));
  EXPECT_EQ(std::get<std::vector<std::string>>(list),
            (std::vector<std::string>{"https://a.example", "http://b.example:8080", "https://c.example"}));
  for (const char* bad : {"a.example", "ftp://a.example", "https://", "https://a.example/path"}) {
    auto r = parse_origin_list(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
    // The string alternative holds the entry that was refused, so that a message can name it.
    EXPECT_EQ(std::get<std::string>(r), bad);
  }
  EXPECT_TRUE(valid_frame_ancestors("'self' https://portal.example.com"));
  // The value ends up inside a policy header: a semicolon would begin another directive, a comma
  // another policy, and a line break would end the header.
  for (const char* bad : {"", "  ", "'self'; script-src *", "'self',x", "'self'\n"})
    EXPECT_FALSE(valid_frame_ancestors(bad)) << bad;
}

TEST(PagePolicy, DirectivesAndTheTemplatesHashes) {
  std::string p = page_policy(ChatTemplate, "'self' https://portal.example.com");
  EXPECT_TRUE(p.starts_with("script-src 'self' 'sha256-")) << p;
  // This keyword extends the hashes to inline event handler attributes, which a hash alone does
  // not allow.
  EXPECT_NE(p.find(" 'unsafe-hashes' 'sha256-"), std::string::npos) << p;
  EXPECT_NE(p.find("; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'self'; form-action 'self'; "
                   "frame-ancestors 'self' https://portal.example.com"),
            std::string::npos)
      << p;
  // Scripts may never run inline without a hash.
  EXPECT_EQ(p.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

// Quotes and backslashes are escaped along with control bytes, so a backslash in the output always
// begins an escape. Text outside ASCII is escaped byte by byte, which turns one accented letter
// into two escapes. Exactly 120 characters pass whole; the 121st brings the dots.
TEST(LogText, OutsideTextIsEscapedAndCut) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"hello", "hello"},
      {"a\nFAKE  INFO line", "a\\x0aFAKE  INFO line"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"q\"b\\", "q\\x22b\\x5c"},
      {"caf\xC3\xA9", "caf\\xc3\\xa9"},
      {"\x7F", "\\x7f"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(log::outside_text(c.in), c.out) << c.in;
}

TEST(SocketPlaces, UpgradesInFlightCountAgainstTheCapUntilTheirTokenGoes) {
  SocketPlaces places;
  // Two attached sockets, a cap of four: two upgrades may be in flight.
  auto first = places.take(7, 2, 4);
  // The arguments are the user, the sockets already attached and the cap: 2 attached and 1 pending
  // leave room for this one under 4.
  auto second = places.take(7, 2, 4);
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(places.take(7, 2, 4)) << "a third would make five";
  // The token is a temporary, so this place is free again when the statement ends.
  EXPECT_TRUE(places.take(8, 2, 4)) << "another user has places of their own";
  auto copy = first;  // the token is shared until the socket is attached
  first.reset();
  // The copy still holds the place that the first token took.
  EXPECT_FALSE(places.take(7, 2, 4));
  copy.reset();
  EXPECT_EQ(places.pending(7), 1u);
  // This token goes at the end of the statement too, which is why resetting the second one below
  // brings the count to 0.
  EXPECT_TRUE(places.take(7, 2, 4)) << "a freed place is taken again";
  second.reset();
  EXPECT_EQ(places.pending(7), 0u);
  // Nothing is pending here, yet 4 attached sockets against a cap of 4 leave no place.
  EXPECT_FALSE(places.take(7, 4, 4)) << "attached sockets alone can fill the cap";
}

}  // namespace
}  // namespace olve::routes
