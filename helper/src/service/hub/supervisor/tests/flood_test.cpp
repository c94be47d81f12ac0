#include <gtest/gtest.h>

#include <charconv>
#include <thread>

#include "platform/process.h"
#include "service/hub/supervisor/supervisor.h"
#include "service/hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

using test::log_entries;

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

// A program that writes its standard error as fast as it can: the log keeps
// the newest 100 lines, none lost or torn among them, and a stop ends the
// program however full its pipe is.
TEST(SupervisorFlood, FloodingProgramIsStoppedAndTheLogKeepsTheNewestLinesWhole) {
  Supervisor supervisor;
  ASSERT_EQ(supervisor.start_process(test::sample_program(), "flood"), "");
  const auto program = ProcessObserver::open(*supervisor.managed_process_id());
  ASSERT_TRUE(program);
  // Flooding: the log is full of flood lines and has rolled over.
  const auto flooding = [&] {
    const std::vector<std::string> entries = log_entries(supervisor);
    return entries.size() == LOG_CAPACITY && flood_number(entries.front()).has_value();
  };
  for (int i = 0; i < 1000 && !flooding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(flooding());
  supervisor.stop_process();
  EXPECT_TRUE(program->has_ended());
  supervisor.wait_for_output_readers();  // drains what was left in the pipe

  const std::vector<std::string> entries = log_entries(supervisor);
  ASSERT_EQ(entries.size(), LOG_CAPACITY);
  // Consecutive lines up to the last, which may have been cut short when the
  // program was ended in the middle of it (it then has no line feed).
  const auto first = flood_number(entries.front());
  ASSERT_TRUE(first) << entries.front();
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) EXPECT_EQ(flood_number(entries[i]), *first + i) << entries[i];
  const std::string last = "flood " + std::to_string(*first + entries.size() - 1);
  EXPECT_TRUE(!entries.back().empty() && last.starts_with(entries.back())) << entries.back();
}

}  // namespace
}  // namespace orvani::hub
