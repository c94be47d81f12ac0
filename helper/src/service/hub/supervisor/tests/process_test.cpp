#include "service/hub/supervisor/process.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/process.h"
#include "service/hub/supervisor/logs.h"
#include "service/hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

using test::LogWatch;
using test::sample_program;
using test::unique_tag;

bool wait_until_ended(const ProcessObserver& observer) {
  for (int i = 0; i < 1000 && !observer.has_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return observer.has_ended();
}

class ManagedProcessTest : public testing::Test {
 protected:
  void TearDown() override {
    stop_process();
    test::wait_for_quiet_log();
  }

  // Starts a program that waits until it is stopped, once it has said all it says.
  static void start_sleeper() {
    const LogWatch started;
    ASSERT_EQ(start_process(sample_program(), "sleep" + unique_tag()), "");
    ASSERT_FALSE(started.wait_for_prefix("pid=").empty());
  }
};

TEST_F(ManagedProcessTest, StopWithoutProgramAndTwiceReturnsEmptyText) {
  EXPECT_EQ(stop_process(), "");
  EXPECT_EQ(stop_process(), "");
  EXPECT_EQ(managed_process_id(), std::nullopt);
}

TEST_F(ManagedProcessTest, ProgramReceivesItsArgumentExactly) {
  const std::string args[] = {
      "",  "two words", "tab\there", R"(my dir\)", R"(my dir\\)", R"(a"b)", R"(a\\"b c)", R"(\\server\share)",
      "\xC3\xBC\xC3\xB1\xC3\xAF \xE2\x82\xAC \xF0\x9F\x98\x80",  // survives the UTF-16 round trip
  };
  for (const std::string& arg : args) {
    const LogWatch log;
    ASSERT_EQ(start_process(sample_program(), arg), "") << arg;
    ASSERT_TRUE(log.wait_for("arg=" + arg)) << arg;
    // The reader of the program stopped just before may still add its last
    // lines; this program's own lines come in order among them.
    const std::vector<std::string> entries = log.entries();
    const auto received = std::find(entries.begin(), entries.end(), "arg=" + arg);
    ASSERT_NE(received, entries.end());
    EXPECT_NE(std::find(entries.begin(), received, "argc=2"), received) << arg;
  }
}

TEST_F(ManagedProcessTest, NulInArgumentLaunchesNothing) {
  start_sleeper();
  const LogWatch log;
  EXPECT_EQ(start_process(sample_program(), std::string("a\0b", 3)), NUL_BYTE_TEXT);
  EXPECT_EQ(test::log_entries().back(), NUL_BYTE_TEXT);
  EXPECT_EQ(managed_process_id(), std::nullopt);  // the earlier program was stopped, as by any start
}

TEST_F(ManagedProcessTest, StartWhileRunningEndsTheOldProgramFirst) {
  const std::string first = "sleep" + unique_tag();
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), first), "");
  const auto old_id = managed_process_id();
  ASSERT_TRUE(old_id);
  const auto old_program = ProcessObserver::open(*old_id);
  ASSERT_TRUE(old_program);
  ASSERT_FALSE(log.wait_for_prefix("pid=").empty());

  ASSERT_EQ(start_process(sample_program(), "sleep" + unique_tag()), "");
  EXPECT_TRUE(old_program->has_ended());  // no waiting: it was over before start returned
#ifdef _WIN32
  EXPECT_EQ(old_program->exit_code(), 1u);
#endif
  const auto new_id = managed_process_id();
  ASSERT_TRUE(new_id);
  EXPECT_NE(*new_id, *old_id);
  const auto new_program = ProcessObserver::open(*new_id);
  ASSERT_TRUE(new_program);
  EXPECT_FALSE(new_program->has_ended());

  EXPECT_EQ(stop_process(), "");
  EXPECT_TRUE(new_program->has_ended());
#ifdef _WIN32
  EXPECT_EQ(new_program->exit_code(), 1u);
#endif
  EXPECT_EQ(managed_process_id(), std::nullopt);
}

TEST_F(ManagedProcessTest, ProgramThatEndedByItselfIsClearedByStopAndByStart) {
  for (const bool by_start : {false, true}) {
    const LogWatch log;
    ASSERT_EQ(start_process(sample_program(), "exit" + unique_tag()), "");
    const auto program = ProcessObserver::open(*managed_process_id());
    if (program) {
      ASSERT_TRUE(wait_until_ended(*program));
    }
    if (by_start) {
      const std::string next = "sleep" + unique_tag();
      EXPECT_EQ(start_process(sample_program(), next), "");
      EXPECT_TRUE(log.wait_for("arg=" + next));
    } else {
      EXPECT_EQ(stop_process(), "");
      EXPECT_EQ(managed_process_id(), std::nullopt);
    }
  }
}

TEST_F(ManagedProcessTest, RelaunchKeepsEarlierLinesAndStdoutIsNotCaptured) {
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), "lines:3"), "");
  ASSERT_TRUE(log.wait_for("line 3"));
  ASSERT_EQ(start_process(sample_program(), "stdout"), "");
  ASSERT_TRUE(log.wait_for("stdout written"));
  const std::vector<std::string> expected = {"argc=2", "arg=lines:3", "line 1", "line 2", "line 3",
                                             "argc=2", "arg=stdout", "stdout written"};
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(ManagedProcessTest, InvalidUtf8IsKeptWithReplacementsAndReadingGoesOn) {
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), "badutf8"), "");
  ASSERT_TRUE(log.wait_for("after bad"));
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::string> expected = {"argc=2", "arg=badutf8", "before bad", "bad " + r + r + " here " + r,
                                             "after bad"};
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(ManagedProcessTest, LongLineIsOneEntry) {
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), "long"), "");
  ASSERT_TRUE(log.wait_for("long done"));
  const std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2], std::string(20000, 'x'));
}

TEST_F(ManagedProcessTest, CrashOfTheProgramIsNotReported) {
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), "crash"), "");
  ASSERT_TRUE(log.wait_for("crashing"));
  const auto program = ProcessObserver::open(*managed_process_id());
  if (program) {
    ASSERT_TRUE(wait_until_ended(*program));
  }
  EXPECT_EQ(stop_process(), "");
}

TEST_F(ManagedProcessTest, OutputOfAStoppedProgramStillArrives) {
  // The orphan inherits the standard-error pipe and writes to it after its
  // parent has ended and been stopped, and after a new program was launched.
  const std::string tag = unique_tag();
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), "child" + tag), "");
  ASSERT_TRUE(log.wait_for("arg=orphan" + tag));
  EXPECT_EQ(stop_process(), "");
  const std::string next = "sleep" + unique_tag();
  ASSERT_EQ(start_process(sample_program(), next), "");
  ASSERT_TRUE(log.wait_for("orphan done"));
  EXPECT_TRUE(log.wait_for("arg=" + next));
}

TEST_F(ManagedProcessTest, ProgramInheritsOnlyItsStandardHandles) {
  const test::InheritableBait bait;
  ASSERT_TRUE(bait.ready());
  const LogWatch log;
  ASSERT_EQ(start_process(sample_program(), "handles"), "");
  EXPECT_EQ(log.wait_for_prefix("inheritable="), "inheritable=0");
  EXPECT_EQ(log.wait_for_prefix("sockets="), "sockets=0");
}

TEST_F(ManagedProcessTest, LaunchRefusedBySystemIsReportedAndLogged) {
  const auto file = test::scratch_dir() / "not-a-program.exe";
  test::write_file(file, "this is text, not a program image\n");
  test::make_executable(file);
  start_sleeper();

  const std::string text = start_process(test::utf8(file), "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(.+ \(os error (\d+)\))"))) << text;
#ifdef _WIN32
  EXPECT_EQ(match[1], "193");  // ERROR_BAD_EXE_FORMAT
#else
  EXPECT_EQ(match[1], "8");  // ENOEXEC
#endif
  EXPECT_EQ(test::log_entries().back(), text);
  EXPECT_EQ(managed_process_id(), std::nullopt);
  EXPECT_EQ(stop_process(), "");
}

TEST_F(ManagedProcessTest, ConcurrentStartsLeaveExactlyOneProgramRunning) {
  const LogWatch log;
  constexpr int THREADS = 3;
  constexpr int STARTS = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < STARTS; ++i) EXPECT_EQ(start_process(sample_program(), "sleep" + unique_tag()), "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto survivor = managed_process_id();
  ASSERT_TRUE(survivor);
  ASSERT_TRUE(log.wait_for("pid=" + std::to_string(*survivor)));

  // Every other program either never got to print its id or has ended; give a
  // leaked one time to show up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::set<std::uint32_t> alive;
  for (const std::string& entry : log.entries()) {
    if (!entry.starts_with("pid=")) continue;
    const auto id = static_cast<std::uint32_t>(std::stoul(entry.substr(4)));
    const auto program = ProcessObserver::open(id);
    if (program && !program->has_ended()) alive.insert(id);
  }
  EXPECT_EQ(alive, std::set<std::uint32_t>{*survivor});
}

}  // namespace
}  // namespace orvani::hub
