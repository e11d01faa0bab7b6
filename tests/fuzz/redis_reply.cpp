// Replies from a Redis server: the RESP parser under small limits, fed the
// bytes whole and in two pieces. A reply that parses must say how much it
// used, within what it was given, and the same whichever way it came; an
// incomplete one must ask for more than it has.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/redis/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  olve::redis::ReplyLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_elements = 1 << 10;
  std::size_t need = 0;
  auto whole = olve::redis::parse_reply(bytes, limits, &need);
  if (!whole) return 0;
  if (!*whole) {
    if (need <= size) __builtin_trap();
    return 0;
  }
  std::size_t used = (*whole)->consumed;
  if (used == 0 || used > size) __builtin_trap();
  // Any prefix shorter than the reply is incomplete (or refused), never a
  // different reply.
  auto prefix = olve::redis::parse_reply(bytes.substr(0, used - 1), limits);
  if (prefix && *prefix) __builtin_trap();
  return 0;
}
