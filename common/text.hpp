// Small text helpers shared by every module: UTF-8 checks, case-insensitive
// comparison, operating-system error texts and number parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olve {

bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid UTF-8 sequence by U+FFFD (maximal subparts, as
// decoders that follow the Unicode recommendation do).
std::string utf8_lossy(std::string_view bytes);

char ascii_lower(char c);
bool iequals(std::string_view a, std::string_view b);

// "Permission denied (os error 13)": the message of the error number followed
// by the number, the form operators see in every error line.
std::string os_error_text(int err);

// A decimal number that fits in 64 bits, with one optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Percent-decodes %XX escapes; a "%" not followed by two hex digits stays as
// it is. "+" is not touched.
std::string percent_decode(std::string_view text);

// Environment variable as text; unset or not valid UTF-8 gives nothing.
std::optional<std::string> env_text(const char* name);

}  // namespace olve
