#include "service/hub/supervisor/line_assembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvani::hub {
namespace {

// Three bytes that stand for ill-formed input: the single byte FF becomes one R, and so does the
// unfinished pair E2 82 at the end of a stream.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Feeds `chunk` and appends the lines it completes to `lines`.
void feed(LineAssembler& assembler, std::string_view chunk, std::vector<std::string>& lines) {
  // Copies each line into its own string, so the result does not depend on how long the view stays
  // valid.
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
    // For the chunks "a\r" and "\nb", the first completes nothing, the second completes "a", and
    // finish hands over the remaining "b".
    EXPECT_EQ(assembler.finish(), row.last) << testing::PrintToString(row.chunks);
    // The first finish must have taken the held text, so a second one has nothing to return.
    EXPECT_EQ(assembler.finish(), std::nullopt);
  }
}

TEST(LineAssembler, LineLongerThanOneReadIsOneLine) {
  // The stream has 20007 bytes, fed as 8192, 8192 and 3623. The line feeds are both in the third
  // piece, so the first two complete no line and must be held.
  const std::string stream = std::string(20000, 'x') + "\r\nnext\n";
  LineAssembler assembler;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    feed(assembler, std::string_view(stream).substr(at, 8192), lines);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(20000, 'x'), "next"}));
}

}  // namespace
}  // namespace orvani::hub
