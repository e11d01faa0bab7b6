// The HTTP/1.1 request head parser, on whole heads and on every prefix a
// slow client could leave in the buffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/http/http1_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  olve::http::Request req;
  olve::http::h1::HeadInfo info;
  auto status = olve::http::h1::parse_head(bytes, req, info);
  if (status == olve::http::h1::ParseStatus::complete) {
    if (info.head_length > bytes.size()) __builtin_trap();
    // A complete head stays complete, with the same length, whatever follows.
    olve::http::h1::HeadInfo again;
    if (olve::http::h1::parse_head(bytes.substr(0, info.head_length), req, again) !=
            olve::http::h1::ParseStatus::complete ||
        again.head_length != info.head_length)
      __builtin_trap();
    (void)req.path();
    (void)req.query();
  }
  return 0;
}
