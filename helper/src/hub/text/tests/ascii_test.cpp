#include "hub/text/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvani::hub {
namespace {

TEST(EqualsIgnoringAsciiCase, OnlyAsciiLettersFold) {
  struct Row {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Row rows[] = {
      {"", "", true},
      {"localhost", "LocalHost", true},
      {"APPLICATION", "application", true},
      {"json", "jsonx", false},
      {"json", "jso", false},
      {"a-b_1", "A-B_1", true},
      // Only A-Z and a-z fold: '@' and '`' sit next to them in ASCII, and
      // bytes beyond ASCII are compared exactly.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},
      {"\xE9", "\xC9", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(equals_ignoring_ascii_case(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(equals_ignoring_ascii_case(row.b, row.a), row.equal) << row.b << " / " << row.a;
  }
}

// Each class against its members spelled out, over every byte value given
// as char (signed here), as unsigned char and as int, and -1 ("no byte").
TEST(AsciiClasses, ExactlyTheirMembers) {
  constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view DIGITS = "0123456789";
  constexpr std::string_view HEX = "0123456789abcdefABCDEF";
  constexpr std::string_view TOKEN_MARKS = "!#$%&'*+-.^_`|~";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const auto in = [c](std::string_view set) { return set.find(c) != std::string_view::npos; };
    const bool token = in(LETTERS) || in(DIGITS) || in(TOKEN_MARKS);
    const int hex = in(HEX) ? static_cast<int>(std::string_view("0123456789abcdef").find(ascii_lower(c))) : -1;
    for (const int given : {static_cast<int>(c), value}) {
      EXPECT_EQ(is_ascii_alpha(given), in(LETTERS)) << given;
      EXPECT_EQ(is_ascii_digit(given), in(DIGITS)) << given;
      EXPECT_EQ(ascii_hex_value(given), hex) << given;
      EXPECT_EQ(is_token_char(given), token) << given;
    }
  }
  EXPECT_FALSE(is_ascii_alpha(-1) || is_ascii_digit(-1) || is_token_char(-1));
  EXPECT_EQ(ascii_hex_value(-1), -1);
}

}  // namespace
}  // namespace orvani::hub
