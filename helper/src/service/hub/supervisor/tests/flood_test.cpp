// Linked last: however long the reader of a flooding program takes to drain
// its pipe, no later test's marker can be rolled out of the buffer by it.
#include <gtest/gtest.h>

#include <thread>

#include "service/hub/supervisor/logs.h"
#include "service/hub/supervisor/process.h"
#include "service/hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

using test::LogWatch;
using test::sample_program;

TEST(ManagedProcessFlood, FloodingProgramIsStoppedAndBufferStaysBounded) {
  // The flood rolls any marker out of the buffer: look at the newest entry.
  ASSERT_EQ(start_process(sample_program(), "flood"), "");
  bool flooding = false;
  for (int i = 0; i < 1000 && !flooding; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> entries = test::log_entries();
    flooding = entries.size() == LOG_CAPACITY && entries.front().starts_with("flood ");
  }
  EXPECT_TRUE(flooding);
  EXPECT_EQ(stop_process(), "");
  // The reader drains what was left in the pipe after the stop. It can stall
  // for a while on a busy machine: wait for two quiet seconds in a row.
  for (int i = 0, quiet_windows = 0; i < 60 && quiet_windows < 2; ++i) {
    const LogWatch quiet;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    quiet_windows = quiet.entries().empty() ? quiet_windows + 1 : 0;
  }
  EXPECT_LE(test::log_entries().size(), LOG_CAPACITY);
}

}  // namespace
}  // namespace orvani::hub
