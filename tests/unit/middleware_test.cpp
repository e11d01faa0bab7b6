/*
 * Checks how the forwarded prefix becomes the base path of the pages, and how the middleware fills
 * base path and user from the request headers. The first test calls the normalising function
 * directly, the second runs it as part of the middleware on a whole request.
 */
#include "routes/middleware.hpp"

#include <gtest/gtest.h>

namespace olve::routes {
namespace {

TEST(BasePath, Normalisation) {
  // `refused`: a prefix that would point the pages' references at another
  // host, dropped with a warning.
  struct Case {
    std::optional<std::string_view> header;
    std::string_view expected;
    bool refused = false;
  } cases[] = {
      {std::nullopt, ""},
      {"/ui/chat/", "/ui/chat"},
      {"/ui/chat///", "/ui/chat"},
      {"/ui//", "/ui"},
      {"/", ""},
      {"///", ""},
      {"ui/chat", ""},
      {"", ""},
      {"/a b", "/a b"},
      {"/apps/team/ui", "/apps/team/ui"},
      {"/x/y//z", "/x/y//z"},
      {"//ui", "", true},
      {"//evil.example.com/", "", true},
      {"/\\evil.example.com", "", true},
      {"/\t/evil.example.com", "", true},
      {"/a b\tc", "/a b\tc"},
      {"/ui/http:\t//x", "", true},
      {"/https://evil.example.com", "", true},
      {"/ui/javascript://x", "", true},
  };
  // Browsers drop tabs from a URL and read a backslash as a slash, so a slash, a tab and a slash
  // would act as two slashes, which begin a host name. A tab elsewhere, as in the b and c case,
  // stays.
  for (const auto& c : cases) {
    bool refused = false;
    EXPECT_EQ(normalise_base_path(c.header, &refused), c.expected) << c.header.value_or("<none>");
    EXPECT_EQ(refused, c.refused) << c.header.value_or("<none>");
  }
}

TEST(Middleware, ExtensionsFromUsableHeadersOnly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string base_path;
    // An empty header gives an empty user, which is not the same as no user.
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
  // The first header of a name decides even when it is unusable: a control byte followed by bob
  // gives no user.
  for (const auto& c : cases) {
    http::Request req;
    // Old values are planted so that a middleware that skips a field, instead of clearing it, is
    // noticed.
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
