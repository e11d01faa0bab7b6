// RESP2, the Redis wire format: commands out as arrays of bulk strings,
// replies in as a tree. The parser works on the bytes received so far and
// bounds what a reply may make us hold (a Redis server is outside the
// process: trusted to speak RESP, not to stay small).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace olve::redis {

struct Reply {
  enum class Kind { Status, Error, Integer, Bulk, Nil, Array };
  Kind kind = Kind::Nil;
  std::string text;  // Status, Error, Bulk
  std::int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  bool is_error() const { return kind == Kind::Error; }
  bool is_nil() const { return kind == Kind::Nil; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_text() const { return kind == Kind::Bulk || kind == Kind::Status; }
};

struct ReplyLimits {
  std::size_t max_bytes = 64 << 20;    // one reply, all of it
  std::size_t max_elements = 1 << 20;  // all arrays of one reply together
  std::size_t max_depth = 8;           // nested arrays
};

// One command as RESP: "*N\r\n" then "$len\r\narg\r\n" per argument.
std::string encode_command(const std::vector<std::string_view>& args);
void append_command(std::string& out, const std::vector<std::string_view>& args);

struct Parsed {
  Reply reply;
  std::size_t consumed = 0;
};

// The first complete reply at the start of `bytes`; nothing while it is
// incomplete (then `*need`, when given, is set to the total length known to
// be needed, so the caller can read that far before trying again); an error
// for bytes that are not RESP or a reply beyond the limits.
Result<std::optional<Parsed>> parse_reply(std::string_view bytes, const ReplyLimits& limits,
                                          std::size_t* need = nullptr);

// Stream entry ids ("1700000000000-3"), ordered as Redis orders them.
struct StreamId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const StreamId&) const = default;
  std::string text() const { return std::to_string(ms) + "-" + std::to_string(seq); }
};
std::optional<StreamId> parse_stream_id(std::string_view text);

}  // namespace olve::redis
