// WebSocket frames as the unit tests write and read them on a socket pair:
// browser frames (masked, as RFC 6455 requires of a client) and the parse of
// what the server sends back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olve::test {

// One client frame: `first` is the FIN/RSV/opcode byte; lengths up to 65535.
inline std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string out;
  out.push_back(static_cast<char>(first));
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  return out;
}

inline std::string client_text(std::string_view payload) { return client_frame(0x81, payload); }

// A Close with a status code, as a browser sends it.
inline std::string client_close(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return client_frame(0x88, std::string_view(payload, 2));
}

// Server frames (unmasked) as opcode and payload size; the payload of a
// Close goes to `close_payload`. A partial frame at the end is left out.
inline std::vector<std::pair<int, std::size_t>> server_frames(std::string_view bytes, std::string* close_payload) {
  std::vector<std::pair<int, std::size_t>> out;
  while (bytes.size() >= 2) {
    std::size_t len = static_cast<std::uint8_t>(bytes[1]) & 0x7F, header = 2;
    if (len == 126) {
      if (bytes.size() < 4) break;
      len = (std::size_t{static_cast<std::uint8_t>(bytes[2])} << 8) | static_cast<std::uint8_t>(bytes[3]);
      header = 4;
    } else if (len == 127) {
      if (bytes.size() < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
      header = 10;
    }
    if (bytes.size() < header + len) break;
    int op = static_cast<std::uint8_t>(bytes[0]) & 0x0F;
    if (op == 8 && close_payload) *close_payload = std::string(bytes.substr(header, len));
    out.emplace_back(op, len);
    bytes.remove_prefix(header + len);
  }
  return out;
}

}  // namespace olve::test
