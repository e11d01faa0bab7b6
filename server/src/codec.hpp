// Base64 (RFC 4648, standard alphabet) and SHA-256 for attachments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace olve::server::codec {

// Bytes that `text` decodes to, computed from its length and padding alone
// (white space is not allowed in the input).
std::size_t base64_decoded_size(std::string_view text);
// Decodes padded or unpadded Base64; nothing for any other input.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Lower-case hex digest.
std::string sha256_hex(std::string_view bytes);

}  // namespace olve::server::codec
