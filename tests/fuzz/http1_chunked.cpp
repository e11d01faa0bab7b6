// The chunked transfer decoder, fed the same bytes in pieces whose sizes
// come from the input's first byte: the result must not depend on where the
// reads split the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/http1_parser.hpp"

using olve::http::h1::ChunkedDecoder;

namespace {

struct Outcome {
  ChunkedDecoder::Status status;
  std::string body;
  std::size_t used;
};

Outcome decode(std::string_view in, std::size_t piece) {
  ChunkedDecoder decoder;
  Outcome out{ChunkedDecoder::Status::need_more, {}, 0};
  std::string pending;
  std::size_t at = 0;
  while (true) {
    std::size_t n = std::min(piece, in.size() - at);
    pending.append(in.substr(at, n));
    at += n;
    std::size_t used = 0;
    out.status = decoder.feed(pending, &out.body, used);
    if (used > pending.size()) __builtin_trap();
    pending.erase(0, used);
    out.used += used;
    if (out.status != ChunkedDecoder::Status::need_more || at == in.size()) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = decode(in, in.size() + 1);
  Outcome split = decode(in, data[0] % 16 + 1);
  if (whole.status != split.status) __builtin_trap();
  if (whole.status == ChunkedDecoder::Status::done && (whole.body != split.body || whole.used != split.used))
    __builtin_trap();
  return 0;
}
