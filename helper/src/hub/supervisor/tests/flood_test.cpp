#include <gtest/gtest.h>

#include <charconv>
#include <thread>

#include "hub/supervisor/supervisor.h"
#include "hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

using test::log_entries;
using test::ProcessObserver;

// The number in a "flood <n>" entry; nullopt for anything else.
std::optional<unsigned long> flood_number(std::string_view entry) {
  constexpr std::string_view PREFIX = "flood ";
  if (!entry.starts_with(PREFIX) || entry.size() == PREFIX.size()) return std::nullopt;
  unsigned long n = 0;
  const char* end = entry.data() + entry.size();
  const auto [at, error] = std::from_chars(entry.data() + PREFIX.size(), end, n);
  if (error != std::errc() || at != end) return std::nullopt;
  return n;
}

// Whether `entries` are "flood <n>" lines with consecutive numbers; the last
// one may be cut short (a non-empty beginning of the line it should be).
bool consecutive_flood_lines(const std::vector<std::string>& entries, bool last_may_be_cut) {
  const auto first = entries.empty() ? std::nullopt : flood_number(entries.front());
  if (!first) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string whole = "flood " + std::to_string(*first + i);
    const bool cut = last_may_be_cut && i + 1 == entries.size() && !entries[i].empty() && whole.starts_with(entries[i]);
    if (entries[i] != whole && !cut) return false;
  }
  return true;
}

// A program that writes its standard error as fast as it can: the log keeps
// the newest 100 lines, none lost or torn among them, and a stop ends the
// program however full its pipe is.
TEST(SupervisorFlood, FloodingProgramIsStoppedAndTheLogKeepsTheNewestLinesWhole) {
  Supervisor supervisor;
  ASSERT_EQ(supervisor.start_process(test::sample_program(), "flood"), "");
  const auto program = ProcessObserver::open(*supervisor.managed_process_id_for_testing());
  ASSERT_TRUE(program);
  // Flooding: the log is full of flood lines and has rolled over.
  const auto flooding = [&] {
    const std::vector<std::string> entries = log_entries(supervisor);
    return entries.size() == LOG_CAPACITY && flood_number(entries.front()).has_value();
  };
  for (int i = 0; i < 1000 && !flooding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(flooding());
  // While the pipe is full, reads end anywhere in a line: a line split across
  // two reads must still arrive whole.
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::string> entries = log_entries(supervisor);
    EXPECT_EQ(entries.size(), LOG_CAPACITY);
    EXPECT_TRUE(consecutive_flood_lines(entries, false)) << testing::PrintToString(entries);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  supervisor.stop_process();
  EXPECT_TRUE(program->has_ended());
  supervisor.wait_for_output_readers_for_testing();  // drains what was left in the pipe
  const std::vector<std::string> entries = log_entries(supervisor);
  EXPECT_EQ(entries.size(), LOG_CAPACITY);
  // The program may have been ended in the middle of its last line.
  EXPECT_TRUE(consecutive_flood_lines(entries, true)) << testing::PrintToString(entries);
}

}  // namespace
}  // namespace orvani::hub
