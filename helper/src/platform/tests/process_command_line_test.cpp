#include "platform/process_command_line.h"

#include <gtest/gtest.h>

namespace orvani {
namespace {

TEST(CommandLine, QuotesOneArgument) {
  struct Row {
    std::string arg;
    std::string written;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\b)"},                      // backslashes not before a quote stay
      {R"(dir\)", R"(dir\)"},                    // not enclosed: trailing backslash stays single
      {R"(my dir\)", R"("my dir\\")"},           // enclosed: trailing run doubled
      {R"(my dir\\)", R"("my dir\\\\")"},
      {R"(a\\"b)", R"(a\\\\\"b)"},               // run of 2 before a quote: 2*2+1
      {R"(a b\"c\)", R"("a b\\\"c\\")"},
      {"\xC3\xBC \xE2\x82\xAC", "\"\xC3\xBC \xE2\x82\xAC\""},
  };
  for (const Row& row : rows) EXPECT_EQ(quote_argument(row.arg), row.written) << row.arg;
}

TEST(CommandLine, PathIsQuotedButNeverEscaped) {
  EXPECT_EQ(build_command_line(R"(C:\Program Files\x.exe)", "a b"), R"("C:\Program Files\x.exe" "a b")");
  EXPECT_EQ(build_command_line(R"(C:\dir\)", ""), R"("C:\dir\" "")");
}

}  // namespace
}  // namespace orvani
