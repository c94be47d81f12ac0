#include "platform/process_command_line.h"

#include <gtest/gtest.h>

#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/wide_win.h"
#endif

namespace orvani {
namespace {

using namespace std::string_view_literals;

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

// The paths and arguments a start request can bring: blanks, trailing
// backslashes, "..", quotes. A path with a '"' or a NUL cannot be written.
struct LineRow {
  std::string_view path;
  std::string_view arg;
  std::optional<std::string_view> written;
};
const LineRow LINE_ROWS[] = {
    {R"(C:\Program Files\x.exe)", "a b", R"("C:\Program Files\x.exe" "a b")"},
    {R"(C:\dir\)", "", R"("C:\dir\" "")"},
    {R"(C:\dir\\)", R"(x\)", R"("C:\dir\\" x\)"},
    {R"(C:\a b\..\x.exe)", R"(two words\)", R"("C:\a b\..\x.exe" "two words\\")"},
    {R"(C:\a\x.exe)", R"(say "hi" \)", R"("C:\a\x.exe" "say \"hi\" \\")"},
    {R"(C:\a\x.exe)", R"(" --evil ")", R"("C:\a\x.exe" "\" --evil \"")"},
    {R"(C:\dir\x" --evil "y\..\x.exe)", "arg", std::nullopt},
    {R"(C:\dir\x.exe")", "arg", std::nullopt},
    {"C:\\dir\\x.exe\0\" a"sv, "arg", std::nullopt},
    {R"(C:\dir\x.exe)", "a\0b"sv, std::nullopt},
};

TEST(CommandLine, PathIsQuotedButNeverEscaped) {
  for (const LineRow& row : LINE_ROWS) {
    const auto written = build_command_line(row.path, row.arg);
    ASSERT_EQ(written.has_value(), row.written.has_value()) << row.path;
    if (written) EXPECT_EQ(*written, *row.written) << row.path;
  }
}

#ifdef _WIN32
// What the launched program reads: the line taken apart by the system's own
// rules, which read the first word up to the next quote, backslashes and all.
TEST(CommandLine, ProgramReceivesExactlyPathAndArgument) {
  for (const LineRow& row : LINE_ROWS) {
    const auto written = build_command_line(row.path, row.arg);
    if (!written) continue;
    int count = 0;
    const std::wstring wide = to_wide(*written);
    LPWSTR* words = CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(words, nullptr) << *written;
    std::vector<std::string> received;
    for (int i = 0; i < count; ++i) received.push_back(to_utf8(words[i]));
    LocalFree(words);
    EXPECT_EQ(received, (std::vector<std::string>{std::string(row.path), std::string(row.arg)})) << *written;
  }
}
#endif

}  // namespace
}  // namespace orvani
