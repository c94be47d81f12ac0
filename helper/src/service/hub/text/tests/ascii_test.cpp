#include "service/hub/text/ascii.h"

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

}  // namespace
}  // namespace orvani::hub
