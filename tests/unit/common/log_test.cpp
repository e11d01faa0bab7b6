/*
 * Checks that filter text turns into a level per target, and that log lines come out byte for byte
 * as expected. The filter tests parse a text and ask enabled_for about one target; the format test
 * passes a fixed time point, so its output does not depend on the clock.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace olve::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    std::string_view text;
    std::string_view target;
    Level expected;
  } cases[] = {
      {"debug", "olve_assistance_ui", Level::debug},
      {"WARN", "olve_assistance_ui::routes", Level::warn},
      {"olve_assistance_ui=debug,warn", "olve_assistance_ui::routes", Level::debug},
      {"olve_assistance_ui=debug,warn", "other", Level::warn},
      {"warn,olve_assistance_ui::routes=trace", "olve_assistance_ui::routes", Level::trace},
      {"warn,olve_assistance_ui::routes=trace", "olve_assistance_ui", Level::warn},
      {"olve_assistance_ui=info", "other", Level::off},
      {"olve_assistance_ui", "olve_assistance_ui::http", Level::trace},
      {" info , olve_assistance_ui::http=off ", "olve_assistance_ui::http", Level::off},
  };
  // The more specific directive wins wherever it stands in the list, and a target also covers what
  // lies below it after "::". A target without a level means trace; a target that nothing matches
  // is off.
  for (const auto& c : cases) {
    auto f = parse_filter(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled_for(c.target), c.expected) << c.text << " / " << c.target;
  }
}

TEST(LogFilter, UnreadableDirectivesAreRefused) {
  for (std::string_view text : {"garbage!!=", "x=loud", "=info", "a b", "target[span]=info"})
    EXPECT_FALSE(parse_filter(text)) << text;
  EXPECT_EQ(default_filter().enabled_for("olve_assistance_ui"), Level::info);
}

TEST(LogLine, Format) {
  using namespace std::chrono;
  auto when = system_clock::time_point(seconds(1777699270) + microseconds(123456));
  EXPECT_EQ(format_line(when, Level::info, MAIN, "hello", {}, false),
            "2026-05-02T05:21:10.123456Z  INFO olve_assistance_ui: hello\n");
  EXPECT_EQ(format_line(when, Level::error, ROUTES, "m", {{"a", "1"}, {"b", "x y"}}, false),
            "2026-05-02T05:21:10.123456Z ERROR olve_assistance_ui::routes: m a=1 b=x y\n");
  // Colour wraps the level together with its padding to five characters, hence the space before
  // WARN inside the escape.
  auto colored = format_line(when, Level::warn, MAIN, "w", {}, true);
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_EQ(colored.back(), '\n');
}

}  // namespace
}  // namespace olve::log
