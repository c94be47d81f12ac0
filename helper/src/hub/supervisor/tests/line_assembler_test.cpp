#include "hub/supervisor/line_assembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvani::hub {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Feeds `chunk` and appends the lines it completes to `lines`.
void feed(LineAssembler& assembler, std::string_view chunk, std::vector<std::string>& lines) {
  assembler.feed(chunk, [&lines](std::string_view line) { lines.emplace_back(line); });
}

TEST(LineAssembler, SplitsChunksIntoLines) {
  struct Row {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> last;
  };
  const std::string big(20000, 'x');
  const Row rows[] = {
      {{}, {}, std::nullopt},
      {{"a\r\nb\n"}, {"a", "b"}, std::nullopt},
      {{"a\nb\nc\r"}, {"a", "b"}, "c\r"},           // the last line keeps its CR
      {{"\n"}, {""}, std::nullopt},                   // an empty line
      {{"a\r\r\n"}, {"a\r"}, std::nullopt},           // only one CR goes
      {{"x\ry\n"}, {"x\ry"}, std::nullopt},           // a CR inside stays
      {{"a\r", "\nb"}, {"a"}, "b"},                   // CR and LF in different reads
      {{"par", "tial", " line\n"}, {"partial line"}, std::nullopt},
      {{"\xE2\x82", "\xAC\n"}, {"\xE2\x82\xAC"}, std::nullopt},  // a character split between reads
      {{"good\nbad \xFF here\nafter\n"}, {"good", "bad " + R + " here", "after"}, std::nullopt},
      {{"tail \xE2\x82"}, {}, "tail " + R},
  };
  for (const Row& row : rows) {
    LineAssembler assembler;
    std::vector<std::string> lines;
    for (const std::string& chunk : row.chunks) {
      feed(assembler, chunk, lines);
    }
    EXPECT_EQ(lines, row.lines) << testing::PrintToString(row.chunks);
    EXPECT_EQ(assembler.finish(), row.last) << testing::PrintToString(row.chunks);
    EXPECT_EQ(assembler.finish(), std::nullopt);
  }
}

TEST(LineAssembler, LineLongerThanOneReadIsOneLine) {
  const std::string stream = std::string(20000, 'x') + "\r\nnext\n";
  LineAssembler assembler;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    feed(assembler, std::string_view(stream).substr(at, 8192), lines);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(20000, 'x'), "next"}));
}

// A line over LOG_LINE_LIMIT is cut at a character boundary and marked, in
// whatever pieces it arrives; the lines around it are untouched.
TEST(LineAssembler, OverlongLinesAreCutAndMarked) {
  const std::size_t limit = LOG_LINE_LIMIT;
  const std::string mark(LOG_LINE_CUT_MARK);
  const std::string euro = "\xE2\x82\xAC";
  const std::string at_limit(limit, 'a');
  // A three-byte character across the limit: cut before it.
  const std::string across = std::string(limit - 1, 'b') + euro + "tail";
  struct Row {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
    std::optional<std::string> last;
  };
  const Row rows[] = {
      {"exactly at the limit: whole", at_limit + "\nnext\n", {at_limit, "next"}, std::nullopt},
      {"at the limit with its CR: whole", at_limit + "\r\nnext\n", {at_limit, "next"}, std::nullopt},
      {"one byte over", at_limit + "z\nnext\n", {at_limit + mark, "next"}, std::nullopt},
      {"far over", std::string(5 * limit, 'c') + "\nnext\n", {std::string(limit, 'c') + mark, "next"},
       std::nullopt},
      {"a character across the limit", across + "\nnext\n", {std::string(limit - 1, 'b') + mark, "next"},
       std::nullopt},
      {"over, without a line feed at the end", std::string(limit + 10, 'd'), {std::string(limit, 'd') + mark},
       std::nullopt},
      {"ill-formed bytes at the cut", std::string(limit - 1, 'e') + "\xFF\xFF\n", {std::string(limit - 1, 'e') + R + mark},
       std::nullopt},
  };
  for (const Row& row : rows) {
    for (const std::size_t piece : {std::size_t{8192}, std::size_t{7}, row.stream.size()}) {
      LineAssembler assembler;
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < row.stream.size(); at += piece) {
        feed(assembler, std::string_view(row.stream).substr(at, piece), lines);
      }
      ASSERT_EQ(lines.size(), row.lines.size()) << row.name << ", pieces of " << piece;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i] == row.lines[i]) << row.name << ", pieces of " << piece << ", line " << i << " of size "
                                              << lines[i].size() << " ending "
                                              << testing::PrintToString(lines[i].substr(lines[i].size() > 40 ? lines[i].size() - 40 : 0));
      }
      EXPECT_EQ(assembler.finish(), row.last) << row.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace orvani::hub
