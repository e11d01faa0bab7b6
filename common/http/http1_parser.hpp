// HTTP/1.1 request head parsing and chunked body decoding, kept free of I/O
// so the rules can be tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.hpp"
#include "common/limits.hpp"

namespace olve::http::h1 {

inline constexpr std::size_t MAX_HEAD_BYTES = LIMITS.max_head_bytes;
inline constexpr std::size_t MAX_HEADERS = LIMITS.max_headers;

enum class ParseStatus { complete, incomplete, bad_request, too_large };

struct HeadInfo {
  std::size_t head_length = 0;  // bytes of the head, request line to the empty line
  bool keep_alive = true;
  bool chunked = false;
  std::uint64_t content_length = 0;
  bool expect_continue = false;
  bool must_close = false;  // framing that cannot be trusted for a next request
};

// Parses one request head at the start of `bytes` into `req` (which is reset
// first). Leading empty lines are skipped, as RFC 9112 allows.
ParseStatus parse_head(std::string_view bytes, Request& req, HeadInfo& info);

// Incremental decoder of the chunked transfer coding.
class ChunkedDecoder {
 public:
  enum class Status { need_more, done, bad };
  // Consumes bytes from `in`, appending decoded data to `out` (or dropping it
  // when `out` is null). `consumed` tells how many input bytes were used.
  Status feed(std::string_view in, std::string* out, std::size_t& consumed);

 private:
  enum class State { size, size_ext, size_lf, data, data_cr, data_lf, trailer_start, trailer_line, trailer_lf, final_lf };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  int size_digits_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace olve::http::h1
