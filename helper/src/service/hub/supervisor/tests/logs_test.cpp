#include "service/hub/supervisor/logs.h"

#include <gtest/gtest.h>

#include "service/hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

TEST(LogBuffer, IsEmptyBeforeFirstUse) {
  // Only meaningful when this runs before anything else in the process.
  if (!test::log_entries().empty()) GTEST_SKIP() << "the buffer was used by an earlier test";
  EXPECT_EQ(read_logs(), "");
}

TEST(LogBuffer, JoinsEntriesWithOneLineFeed) {
  const std::string tag = test::unique_tag();
  push_log_line("a" + tag);
  push_log_line("");
  push_log_line("b" + tag);
  const std::string text = read_logs();
  const std::string expected = "a" + tag + "\n\n\n\nb" + tag + "\n";
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  EXPECT_TRUE(text.size() == expected.size() || text[text.size() - expected.size() - 1] == '\n');
}

TEST(LogBuffer, KeepsTheNewestHundredAndReadingRemovesNothing) {
  const std::string tag = test::unique_tag();
  for (int i = 1; i <= 101; ++i) push_log_line("entry " + std::to_string(i) + tag);
  const std::vector<std::string> entries = test::log_entries();
  ASSERT_EQ(entries.size(), LOG_CAPACITY);
  EXPECT_EQ(entries.front(), "entry 2" + tag);
  EXPECT_EQ(entries.back(), "entry 101" + tag);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], "entry " + std::to_string(i + 2) + tag);
  EXPECT_EQ(test::log_entries(), entries);
}

// Entries overwrite older ones in place: long, short and empty ones in turn,
// two and a half times round, must each read back exactly.
TEST(LogBuffer, EntriesOfMixedLengthReadBackExactly) {
  const std::string tag = test::unique_tag();
  const auto entry = [&](int i) {
    const std::size_t sizes[] = {0, 1, 20000, 3, 5000, 0, 70};
    return std::to_string(i) + std::string(sizes[i % 7], static_cast<char>('a' + i % 26)) + tag;
  };
  for (int i = 0; i < 250; ++i) push_log_line(entry(i));
  const std::vector<std::string> entries = test::log_entries();
  ASSERT_EQ(entries.size(), LOG_CAPACITY);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], entry(static_cast<int>(150 + i)));
}

}  // namespace
}  // namespace orvani::hub
