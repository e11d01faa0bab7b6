// The command line: one optional --dist PATH, and generated help.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace olve {

struct Cli {
  std::optional<std::string> dist;
  bool static_revalidate = false;  // --static-revalidate (or STATIC_REVALIDATE_ENV)
  std::optional<std::string> redis;         // --redis ADDRESS (or OLVE_REDIS): events from a Redis stream
  std::optional<std::string> redis_stream;  // --redis-stream NAME (or OLVE_REDIS_STREAM)
};

// Set to 1, true, yes or on: the same as --static-revalidate.
inline constexpr const char* STATIC_REVALIDATE_ENV = "OLVE_STATIC_REVALIDATE";
bool static_revalidate_requested(const char* env_value);

// What parsing decided when the process must not go on to serve: the text to
// print, where, and the exit status.
struct CliExit {
  int status;
  std::string text;
  bool to_stderr;
};

std::variant<Cli, CliExit> parse_cli(int argc, char** argv, bool color);

}  // namespace olve
