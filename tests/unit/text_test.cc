/*
 * Checks the small text helpers: strict parsing of unsigned numbers, trimming of white space, and
 * lower-casing that touches ASCII letters alone.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelo {
namespace {

TEST(ParseUnsigned, TakesOnlyPlainDigitsThatFit) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // The two long numbers are the largest 64-bit value and one more; the second must fail, not wrap
  // round to 0.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text), c.expected) << '"' << c.text << '"';
  }
  // The limit follows the requested type, here 32 bits.
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
}

TEST(Text, TrimAndLowerAscii) {
  EXPECT_EQ(trim(" \t\n x y \r\f\v"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(lower_ascii("Kelo ÄB"), "kelo Äb");
}

}  // namespace
}  // namespace kelo
