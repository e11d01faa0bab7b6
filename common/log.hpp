// The process-wide logger: one line per event on standard output,
//   2026-05-02T05:21:10.123456Z  INFO olve_assistance_ui: message name=value
// filtered by directives such as "info" or "olve_assistance_ui=debug,warn".
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/limits.hpp"

namespace olve::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The UI server's targets; the backend logs under its own (LOG_TARGET).
inline constexpr std::string_view MAIN = "olve_assistance_ui";
inline constexpr std::string_view ROUTES = "olve_assistance_ui::routes";
inline constexpr std::string_view EVENT_SUBSCRIBER = "olve_assistance_ui::event_subscriber";
inline constexpr std::string_view HTTP = "olve_assistance_ui::http";

// Environment variable that holds the filter directives.
inline constexpr const char* FILTER_ENV = "OLVE_LOG";

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;  // most specific (longest target) first
  Level enabled_for(std::string_view target) const;
};

// Comma-separated directives: "LEVEL", "TARGET=LEVEL" or "TARGET" (= trace).
// Any directive that cannot be read makes the whole text unreadable.
std::optional<Filter> parse_filter(std::string_view text);
Filter default_filter();  // "info"

using Field = std::pair<std::string_view, std::string_view>;

// Text from outside (a message type, a header value, an origin) as it may
// appear in a line: control characters, bytes above 0x7E, the backslash and
// the double quote written as \xNN, and cut after `limit` bytes of the
// original with "..." appended, so it can neither forge lines nor reach the
// terminal raw nor fill the log.
std::string outside_text(std::string_view text, std::size_t limit = LIMITS.log_text_limit);

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color);

// Installs the filter and colour choice; called once at start-up before any
// other thread logs.
void init(Filter filter, bool color);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::error, target)) write(Level::error, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::warn, target)) write(Level::warn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::info, target)) write(Level::info, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(Level::debug, target)) write(Level::debug, target, msg, f);
}

}  // namespace olve::log
