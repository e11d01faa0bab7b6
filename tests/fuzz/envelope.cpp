// Envelopes from events.sock: the JSON reader and the decoder, then the
// browser frame of every event that decodes, which must be valid JSON.
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = olve::events::decode_envelope(body);
  if (decoded) {
    std::string frame = olve::events::encode_seq_event(18446744073709551615ull, decoded->event);
    boost::system::error_code ec;
    auto doc = boost::json::parse(frame, ec);
    // Numbers travel as the backend wrote them; one too large for a double
    // is still JSON (browsers read it as Infinity).
    if (ec == boost::json::error::exponent_overflow) return 0;
    if (ec || !doc.is_object() || !doc.get_object().contains("seq")) __builtin_trap();
  }
  return 0;
}
