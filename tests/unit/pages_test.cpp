/*
 * Checks the page and static-file helpers: deriving an RPC path from a page base, filling a
 * template with escaped values, looking up built-in assets, matching If-None-Match headers and
 * choosing a media type. Three tests loop over rows of input and expected answer and print the
 * failing input, so a new rule can be one more row. The asset tests walk the table between begin()
 * and end() instead, so they keep covering it as entries come and go.
 */
#include "routes/pages.hpp"

#include <gtest/gtest.h>

#include "assets/static_assets.hpp"
#include "media_type.hpp"

namespace olve::routes {
namespace {

// Only a whole last segment "/ui" is dropped before "/rpc/rpc" is added, so "/svc/ui" gives
// "/svc/rpc/rpc" while "/x/gui" keeps its tail. An empty base is a case of its own and gives plain
// "/rpc", unlike "/ui".
TEST(Pages, RpcPathFromBase) {
  struct Case {
    std::string_view base, rpc;
  } cases[] = {
      {"", "/rpc"},
      {"/svc/ui", "/svc/rpc/rpc"},
      {"/svc", "/svc/rpc/rpc"},
      {"/ui", "/rpc/rpc"},
      {"/apps/team/ui", "/apps/team/rpc/rpc"},
      {"/build", "/build/rpc/rpc"},
      {"/x/gui", "/x/gui/rpc/rpc"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_path_from_base(c.base), c.rpc) << c.base;
}

TEST(Pages, TemplatesEscapeInsertedValues) {
  // A literal piece carries text and -1; an inserted one carries no text and the index of the
  // value to put there.
  static const TemplatePiece pieces[] = {
      {"<meta content=\"", -1}, {{}, 0}, {"\"><a href=\"", -1}, {{}, 1}, {"\">", -1}};
  PageTemplate page{pieces, 5};
  EXPECT_EQ(render(page, "/x&y\"<'>", "/r"), "<meta content=\"/x&#38;y&#34;&#60;&#39;&#62;\"><a href=\"/r\">");
  EXPECT_EQ(render(page, "", ""), "<meta content=\"\"><a href=\"\">");
}

TEST(StaticAssets, SortedTableAndExactLookup) {
  const auto* b = assets::StaticAssets::begin();
  const auto* e = assets::StaticAssets::end();
  ASSERT_LT(b, e);
  // Strictly less, so a duplicate path fails as well as a misplaced one.
  for (const auto* it = b + 1; it < e; ++it) EXPECT_LT((it - 1)->path, it->path);
  auto first = assets::StaticAssets::get(b->path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.data(), b->data.data());  // the stored bytes, not a copy
  auto icon = assets::StaticAssets::get("favicon.svg");
  ASSERT_TRUE(icon);
  EXPECT_NE(icon->data.find("<svg"), std::string_view::npos);
  EXPECT_TRUE(assets::StaticAssets::get("js\\vendor\\.gitignore"));
  for (std::string_view miss : {"/favicon.svg", "FAVICON.SVG", "./favicon.svg", "", "css//chat.css", "js/huddle.js"})
    EXPECT_FALSE(assets::StaticAssets::get(miss)) << miss;
}

TEST(StaticFiles, IfNoneMatch) {
  // The quotes belong to the tag, which is why a bare abc does not match.
  const std::string_view tag = "\"abc\"";
  struct Case {
    std::string_view header;
    bool match;
  } cases[] = {
      {"\"abc\"", true},        {"W/\"abc\"", true},         {" \"x\" , \"abc\" ", true},
      {"*", true},              {" * ", true},                {"\"abcd\"", false},
      {"abc", false},           {"\"ABC\"", false},           {"", false},
      {"\"x\",\"y\"", false},   {"w/\"abc\"", false},         {",,\"abc\",", true},
  };
  for (const auto& c : cases) EXPECT_EQ(if_none_match(c.header, tag), c.match) << c.header;
}

TEST(StaticFiles, EveryEntryHasItsStrongEntityTag) {
  for (const auto* it = assets::StaticAssets::begin(); it < assets::StaticAssets::end(); ++it) {
    // 64 characters between two quotes; the assertion also stops front() and back() from reading
    // an empty tag.
    ASSERT_EQ(it->etag.size(), 66u) << it->path;
    EXPECT_EQ(it->etag.front(), '"');
    EXPECT_EQ(it->etag.back(), '"');
  }
}

TEST(MediaType, ByExtension) {
  // The last extension of the file name decides, in either case: "m.js.map" goes by "map", and the
  // dot in "dir.d/file" does not count.
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"css/chat.css", "text/css"},        {"a/B.CSS", "text/css"},
      {"x.js", "text/javascript"},          {"f.svg", "image/svg+xml"},
      {"f.woff", "application/font-woff"},  {"f.woff2", "font/woff2"},
      {"x.json", "application/json"},       {"i.html", "text/html"},
      {"p.png", "image/png"},               {"a.wasm", "application/wasm"},
      {"i.ico", "image/x-icon"},            {"m.js.map", "text/plain"},
      {"js/vendor/.gitignore", "application/octet-stream"},
      {"README", "application/octet-stream"}, {"a.unknownext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace olve::routes
