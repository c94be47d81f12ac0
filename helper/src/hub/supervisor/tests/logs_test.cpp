#include "hub/supervisor/logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvani::hub {
namespace {

TEST(LogLines, ReadsEntriesJoinedWithOneLineFeed) {
  struct Row {
    std::vector<std::string> pushed;
    std::string text;
  };
  const Row rows[] = {
      {{}, ""},
      {{"x"}, "x\n"},
      {{"a", "b"}, "a\n\nb\n"},
      {{""}, "\n"},
      {{"a", "", "b"}, "a\n\n\n\nb\n"},
      {{"c\r", "tab\there"}, "c\r\n\ntab\there\n"},
  };
  for (const Row& row : rows) {
    LogLines lines;
    for (const std::string& line : row.pushed) lines.push(line);
    EXPECT_EQ(*lines.read(), row.text) << testing::PrintToString(row.pushed);
  }
}

TEST(LogLines, KeepsTheNewestHundredAndReadingRemovesNothing) {
  LogLines lines;
  for (int i = 1; i <= 101; ++i) lines.push("entry " + std::to_string(i));
  std::string expected;
  for (int i = 2; i <= 101; ++i) expected += (i == 2 ? "" : "\n") + ("entry " + std::to_string(i)) + "\n";
  EXPECT_EQ(*lines.read(), expected);
  EXPECT_EQ(*lines.read(), expected);
}

// Entries overwrite older ones in place: long, short and empty ones in turn,
// two and a half times round, must each read back exactly.
TEST(LogLines, EntriesOfMixedLengthReadBackExactly) {
  const auto entry = [](int i) {
    const std::size_t sizes[] = {0, 1, 20000, 3, 5000, 0, 70};
    return std::to_string(i) + std::string(sizes[i % 7], static_cast<char>('a' + i % 26));
  };
  LogLines lines;
  for (int i = 0; i < 250; ++i) lines.push(entry(i));
  std::string expected;
  for (int i = 150; i < 250; ++i) expected += (i == 150 ? "" : "\n") + entry(i) + "\n";
  EXPECT_EQ(*lines.read(), expected);
}

// Reads of an unchanged log share one text; a push makes the next read a new
// one, and a text already handed out stays as it was.
TEST(LogLines, ReadsShareOneTextUntilThePush) {
  LogLines lines;
  lines.push("a");
  const auto first = lines.read();
  const auto second = lines.read();
  EXPECT_EQ(first.get(), second.get());
  lines.push("b");
  const auto third = lines.read();
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(*first, "a\n");
  EXPECT_EQ(*third, "a\n\nb\n");
}

}  // namespace
}  // namespace orvani::hub
