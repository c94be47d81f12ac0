#include "service/hub/supervisor/line_assembler.h"

#include <gtest/gtest.h>

namespace orvani::hub {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(RepairUtf8, ReplacesEachMaximalSubpartOnce) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // é € 😀 kept
      {"\x80", R},
      {"a\xE2\x82z", "a" + R + "z"},               // truncated 3-byte form: one replacement
      {"\xE2\x82", R},                             // truncated at the end
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                         // overlong lead byte, then a lone continuation
      {"\xE0\x80\x80", R + R + R},                 // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                 // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      // The worked example of the Unicode standard (U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Row& row : rows) EXPECT_EQ(repair_utf8(row.input), row.expected) << testing::PrintToString(row.input);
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
      for (std::string& line : assembler.feed(chunk)) lines.push_back(std::move(line));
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
    for (std::string& line : assembler.feed(std::string_view(stream).substr(at, 8192))) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(20000, 'x'), "next"}));
}

}  // namespace
}  // namespace orvani::hub
