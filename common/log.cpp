/*
 * Turns log events into single lines on standard output and decides which are wanted. parse_filter
 * builds the Filter that init stores process-wide; enabled checks an event's level against it, and
 * write formats the event with format_line and sends it out under a mutex. write does not consult
 * the filter itself, so callers ask enabled first, as the header's inline helpers do. Text from
 * outside has to go through outside_text beforehand, because format_line copies messages and
 * values unchanged.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/text.hpp"

namespace olve::log {
namespace {

Filter g_filter = default_filter();
bool g_color = false;
std::mutex g_write_mutex;

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},     {"error", Level::error}, {"warn", Level::warn}, {"info", Level::info},
      {"debug", Level::debug}, {"trace", Level::trace}, {"0", Level::off},     {"1", Level::error},
      {"2", Level::warn},      {"3", Level::info},      {"4", Level::debug},   {"5", Level::trace},
  };
  for (auto& [name, level] : names)
    if (iequals(s, name)) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// Padded to five characters so that the targets after it line up.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

// The first directive whose target is a prefix of this one decides, so the list must be sorted
// longest first. With "olve_assistance_ui::http=debug,warn" the HTTP target gets debug, while
// ROUTES falls through to the empty target, a prefix of everything, and gets warn. No match means
// off.
Level Filter::enabled_for(std::string_view target) const {
  for (const auto& d : directives)
    if (target.substr(0, d.target.size()) == d.target) return d.level;
  return Level::off;
}

std::string outside_text(std::string_view text, std::size_t limit) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  std::string_view kept = text.substr(0, limit);
  out.reserve(kept.size() + 3);
  // Unsigned, so that a byte above 0x7F compares as large and its shift gives an index from 0 to
  // 15. A line feed, 0x0A, becomes \x0a from HEX[0] and HEX[10]. The limit counts input bytes: 120
  // kept bytes can grow to 480.
  for (unsigned char c : kept) {
    if (c < 0x20 || c > 0x7E || c == '\\' || c == '"') {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

Filter default_filter() { return Filter{{Directive{"", Level::info}}}; }

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  std::optional<Level> global;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level before it is taken as a target; of several bare levels
        // the last wins.
        if (auto level = parse_level(part)) {
          global = level;
        } else if (valid_target(part)) {
          f.directives.push_back({std::string(part), Level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The empty target sorts behind all others and catches what they leave. Without a bare level,
  // "olve_assistance_ui=debug" alone turns off every target that does not start with that name.
  // For a repeated target the stable sort keeps the earlier entry first, and that one decides.
  if (global) f.directives.push_back({"", *global});
  if (f.directives.empty()) return default_filter();  // an empty value means the default
  // Longest target first, so the most specific directive decides.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch, 0 and -1 become -1 and 999999, printed as
  // 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (color) line += "\x1b[2m";
  line += stamp;
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += level_color(level);
  line += level_label(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += "\x1b[2m";
  line += target;
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (auto& [name, value] : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += name;
    if (color) line += "\x1b[0m\x1b[2m";
    line += '=';
    if (color) line += "\x1b[0m";
    line += value;
  }
  line += '\n';
  return line;
}

void init(Filter filter, bool color) {
  g_filter = std::move(filter);
  g_color = color;
}

bool enabled(Level level, std::string_view target) {
  // Levels grow with detail: under warn (2), error (1) passes and info (3) does not.
  return static_cast<int>(level) <= static_cast<int>(g_filter.enabled_for(target));
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields, g_color);
  // Held over the whole loop, since one call may write only part of a line and another thread's
  // text could land in the middle.
  std::lock_guard lock(g_write_mutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) break;  // a closed or broken standard output loses the line, never the process
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace olve::log
