/*
 * Checks how the base path and the user of a request are derived from its headers, first the
 * normalising function alone, then the middleware that fills in the Request.
 */
#include "routes/middleware.hpp"

#include <gtest/gtest.h>

namespace olve::routes {
namespace {

TEST(BasePath, Normalisation) {
  struct Case {
    std::optional<std::string_view> header;
    std::string_view expected;
  } cases[] = {
      {std::nullopt, ""}, {"/ui/chat/", "/ui/chat"}, {"/ui/chat///", "/ui/chat"}, {"/ui//", "/ui"},
      {"/", ""},          {"///", ""},               {"ui/chat", ""},            {"//ui", "//ui"},
      {"", ""},           {"/a b", "/a b"},
  };
  // All trailing slashes go, so "/" and "///" become empty. A value without a leading slash counts
  // as no prefix, while a doubled leading slash stays.
  for (const auto& c : cases) EXPECT_EQ(normalise_base_path(c.header), c.expected) << c.header.value_or("<none>");
}

TEST(Middleware, ExtensionsFromUsableHeadersOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string base_path;
    std::optional<std::string> user;
  } cases[] = {
      {{}, "", std::nullopt},
      {{{"X-Forwarded-Prefix", "/ui/"}, {"X-OLVE-USER", "alice"}}, "/ui", "alice"},
      {{{"x-olve-user", ""}}, "", ""},
      {{{"x-olve-user", "a\tb c"}}, "", "a\tb c"},
      {{{"x-olve-user", "caf\xC3\xA9"}}, "", std::nullopt},
      {{{"x-olve-user", "a\x7F"}}, "", std::nullopt},
      {{{"x-forwarded-prefix", "/\xC3\xA9"}}, "", std::nullopt},
      {{{"x-forwarded-prefix", "/first"}, {"x-forwarded-prefix", "/second"}}, "/first", std::nullopt},
      {{{"x-olve-user", "\x01"}, {"x-olve-user", "bob"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request req;
    // Stale values are planted first because the middleware must overwrite both fields even when
    // no usable header is present. Only the first header of a name counts: an unusable first user
    // is not replaced by "bob". An empty user header gives an empty string, not nullopt.
    req.olve_user = "stale";
    req.base_path = "/stale";
    for (auto& [n, v] : c.headers) req.headers.add(n, v);
    base_path_middleware(req);
    EXPECT_EQ(req.base_path, c.base_path);
    EXPECT_EQ(req.olve_user, c.user);
  }
}

}  // namespace
}  // namespace olve::routes
