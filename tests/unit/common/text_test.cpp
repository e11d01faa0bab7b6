/*
 * Pins the edge cases of the small text helpers: number parsing, percent-decoding, UTF-8 checks
 * and repair, and system error texts.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace olve {
namespace {

TEST(ParseU64, AcceptsDecimalNumbersThatFit) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
  };
  // One leading plus and leading zeros are accepted, but no spaces, sign or exponent otherwise.
  // 18446744073709551615 is the largest 64-bit value; one more gives nullopt instead of wrapping.
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.expected) << c.text;
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},        {"a%20b", "a b"},  {"%2F%2f", "//"},  {"%zz", "%zz"},
      {"%4", "%4"},              {"%", "%"},        {"a+b", "a+b"},   {"%C3%A9", "\xC3\xA9"},
      {"%%41", "%A"},
  };
  // In "%%41" the first percent sign starts no valid escape and is kept, then decoding resumes at
  // the very next byte, where %41 gives A. A plus sign is not turned into a space.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement, then the next byte stands alone.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(OsErrorText, NamesMessageAndNumber) {
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace olve
