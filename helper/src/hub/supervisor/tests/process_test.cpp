#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "hub/supervisor/supervisor.h"
#include "hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

using test::log_entries;
using test::ProcessObserver;
using test::sample_program;
using test::unique_tag;
using test::wait_for_entry;
using test::wait_for_prefix;
using Entries = std::vector<std::string>;

bool wait_until_ended(const ProcessObserver& observer) {
  for (int i = 0; i < 1000 && !observer.has_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return observer.has_ended();
}

// Each test owns its supervisor: the log holds only what its programs wrote,
// and the supervisor's end stops the program and joins the readers.
class SupervisorTest : public testing::Test {
 protected:
  // Starts a program that waits until it is stopped, once it has said all it
  // says ("argc=2", "arg=<arg>", "pid=<id>"); returns that last line.
  std::string start_sleeper(const std::string& arg = "sleep") {
    EXPECT_EQ(supervisor.start_process(sample_program(), arg), "");
    return wait_for_prefix(supervisor, "pid=");
  }

  Supervisor supervisor;
};

TEST_F(SupervisorTest, StopEndsTheProgramAndForgetsIt) {
  // Without a program, and twice: nothing to do, nothing logged.
  EXPECT_EQ(supervisor.stop_process(), "");
  EXPECT_EQ(supervisor.stop_process(), "");
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
  EXPECT_EQ(*supervisor.read_logs(), "");

  const std::string pid = start_sleeper();
  ASSERT_FALSE(pid.empty());
  const auto program = ProcessObserver::open(*supervisor.managed_process_id_for_testing());
  ASSERT_TRUE(program);
  EXPECT_EQ(supervisor.stop_process(), "");
  EXPECT_TRUE(program->has_ended());  // no waiting: it was over before stop returned
#ifdef _WIN32
  EXPECT_EQ(program->exit_code(), 1u);
#endif
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
  supervisor.wait_for_output_readers_for_testing();
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=sleep", pid}));
}

TEST(Supervisor, ProgramReceivesItsArgumentExactly) {
  const std::string args[] = {
      "",  "two words", "tab\there", R"(my dir\)", R"(my dir\\)", R"(a"b)", R"(a\\"b c)", R"(\\server\share)",
      "\xC3\xBC\xC3\xB1\xC3\xAF \xE2\x82\xAC \xF0\x9F\x98\x80",  // survives the UTF-16 round trip
  };
  for (const std::string& arg : args) {
    Supervisor supervisor;
    ASSERT_EQ(supervisor.start_process(sample_program(), arg), "") << arg;
    const std::string pid = wait_for_prefix(supervisor, "pid=");
    ASSERT_FALSE(pid.empty()) << arg;
    supervisor.stop_process();
    supervisor.wait_for_output_readers_for_testing();
    EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=" + arg, pid}));
  }
}

TEST_F(SupervisorTest, NulInPathOrArgumentLaunchesNothing) {
  const std::string pid = start_sleeper();
  const auto program = ProcessObserver::open(*supervisor.managed_process_id_for_testing());
  ASSERT_TRUE(program);
  EXPECT_EQ(supervisor.start_process(sample_program(), std::string("a\0b", 3)), NUL_BYTE_TEXT);
  // The earlier program was stopped, as by any start, and nothing took its place.
  EXPECT_TRUE(program->has_ended());
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
  EXPECT_EQ(supervisor.start_process(sample_program() + std::string("\0x", 2), "exit"), NUL_BYTE_TEXT);
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
  supervisor.wait_for_output_readers_for_testing();
  const std::string nul(NUL_BYTE_TEXT);
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=sleep", pid, nul, nul}));
}

TEST_F(SupervisorTest, StartWhileRunningEndsTheOldProgramFirst) {
  ASSERT_FALSE(start_sleeper("first").empty());
  const auto old_id = supervisor.managed_process_id_for_testing();
  ASSERT_TRUE(old_id);
  const auto old_program = ProcessObserver::open(*old_id);
  ASSERT_TRUE(old_program);

  ASSERT_EQ(supervisor.start_process(sample_program(), "second"), "");
  EXPECT_TRUE(old_program->has_ended());  // no waiting: it was over before start returned
#ifdef _WIN32
  EXPECT_EQ(old_program->exit_code(), 1u);
#endif
  const auto new_id = supervisor.managed_process_id_for_testing();
  ASSERT_TRUE(new_id);
  EXPECT_NE(*new_id, *old_id);
  const auto new_program = ProcessObserver::open(*new_id);
  ASSERT_TRUE(new_program);
  EXPECT_FALSE(new_program->has_ended());
  // Relaunching clears nothing: the first run's lines stay ahead of the second's.
  ASSERT_TRUE(wait_for_entry(supervisor, "pid=" + std::to_string(*new_id)));
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=first", "pid=" + std::to_string(*old_id), "argc=2",
                                              "arg=second", "pid=" + std::to_string(*new_id)}));
}

TEST(Supervisor, ProgramThatEndedByItselfStaysInTheSlotUntilStopOrStart) {
  for (const bool by_start : {false, true}) {
    SCOPED_TRACE(by_start ? "cleared by start" : "cleared by stop");
    Supervisor supervisor;
    ASSERT_EQ(supervisor.start_process(sample_program(), "exit"), "");
    const auto ended_id = supervisor.managed_process_id_for_testing();
    ASSERT_TRUE(ended_id);
    const auto program = ProcessObserver::open(*ended_id);
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_until_ended(*program));
    // Nothing is notified when a program ends: its record stays until cleared.
    EXPECT_EQ(supervisor.managed_process_id_for_testing(), ended_id);
    if (by_start) {
      ASSERT_EQ(supervisor.start_process(sample_program(), "next"), "");
      EXPECT_NE(supervisor.managed_process_id_for_testing(), ended_id);
      EXPECT_TRUE(wait_for_entry(supervisor, "arg=next"));
    } else {
      supervisor.stop_process();
      EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
    }
  }
}

TEST_F(SupervisorTest, RelaunchKeepsEarlierLinesAndStdoutIsNotCaptured) {
  ASSERT_EQ(supervisor.start_process(sample_program(), "lines:3"), "");
  ASSERT_TRUE(wait_for_entry(supervisor, "line 3"));
  ASSERT_EQ(supervisor.start_process(sample_program(), "stdout"), "");
  supervisor.wait_for_output_readers_for_testing();  // both programs end by themselves
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=lines:3", "line 1", "line 2", "line 3", "argc=2",
                                              "arg=stdout", "stdout written"}));
}

TEST_F(SupervisorTest, InvalidUtf8IsKeptWithReplacementsAndReadingGoesOn) {
  ASSERT_EQ(supervisor.start_process(sample_program(), "badutf8"), "");
  supervisor.wait_for_output_readers_for_testing();
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(log_entries(supervisor),
            (Entries{"argc=2", "arg=badutf8", "before bad", "bad " + r + r + " here " + r, "after bad"}));
}

TEST_F(SupervisorTest, LongLineIsOneEntry) {
  ASSERT_EQ(supervisor.start_process(sample_program(), "long"), "");
  supervisor.wait_for_output_readers_for_testing();
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=long", std::string(20000, 'x'), "long done"}));
}

TEST_F(SupervisorTest, CrashOfTheProgramIsNotReported) {
  ASSERT_EQ(supervisor.start_process(sample_program(), "crash"), "");
  const auto id = supervisor.managed_process_id_for_testing();
  ASSERT_TRUE(id);
  const auto program = ProcessObserver::open(*id);
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until_ended(*program));
  supervisor.wait_for_output_readers_for_testing();
  // The log holds what the program wrote and nothing about its end; the
  // record stays in the slot until a stop or start clears it.
  EXPECT_EQ(*supervisor.read_logs(), "argc=2\n\narg=crash\n\ncrashing\n");
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), id);
  supervisor.stop_process();
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
  EXPECT_EQ(*supervisor.read_logs(), "argc=2\n\narg=crash\n\ncrashing\n");
}

TEST_F(SupervisorTest, OutputOfAChildStillArrivesAfterItsProgramEnded) {
  // The orphan inherits the standard-error pipe and writes to it after its
  // parent has ended by itself: the reader lasts as long as the pipe has a
  // writer, not as long as the program. (A stop or a new start would end the
  // orphan with its program's tree: tree_test.cpp.)
  const std::string tag = unique_tag();
  ASSERT_EQ(supervisor.start_process(sample_program(), "child" + tag), "");
  ASSERT_TRUE(wait_for_entry(supervisor, "arg=orphan" + tag));
  EXPECT_TRUE(wait_for_entry(supervisor, "orphan done"));
  supervisor.wait_for_output_readers_for_testing();
  const Entries entries = log_entries(supervisor);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "orphan done"), 1);
}

TEST_F(SupervisorTest, ProgramInheritsOnlyItsStandardHandles) {
  const test::InheritableBait bait;
  ASSERT_TRUE(bait.ready());
  ASSERT_EQ(supervisor.start_process(sample_program(), "handles"), "");
  supervisor.wait_for_output_readers_for_testing();
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=handles", "inheritable=0", "sockets=0"}));
}

TEST_F(SupervisorTest, LaunchRefusedBySystemIsReportedAndLogged) {
  const auto file = test::scratch_dir() / "not-a-program.exe";
  test::write_file(file, "this is text, not a program image\n");
  test::make_executable(file);
  const std::string pid = start_sleeper();
  const auto program = ProcessObserver::open(*supervisor.managed_process_id_for_testing());
  ASSERT_TRUE(program);

  const std::string text = supervisor.start_process(test::utf8(file), "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(.+ \(os error (\d+)\))"))) << text;
#ifdef _WIN32
  EXPECT_EQ(match[1], "193");  // ERROR_BAD_EXE_FORMAT
#else
  EXPECT_EQ(match[1], "8");  // ENOEXEC
#endif
  EXPECT_TRUE(program->has_ended());  // stopped first, and stays stopped
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
  supervisor.wait_for_output_readers_for_testing();
  EXPECT_EQ(log_entries(supervisor), (Entries{"argc=2", "arg=sleep", pid, text}));
}

TEST_F(SupervisorTest, ConcurrentStartsLeaveExactlyOneProgramRunning) {
  constexpr int THREADS = 3;
  constexpr int STARTS = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < STARTS; ++i) EXPECT_EQ(supervisor.start_process(sample_program(), "sleep"), "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto survivor = supervisor.managed_process_id_for_testing();
  ASSERT_TRUE(survivor);
  ASSERT_TRUE(wait_for_entry(supervisor, "pid=" + std::to_string(*survivor)));

  // Every other program either never got to print its id or has ended; give a
  // leaked one time to show up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::set<std::uint32_t> alive;
  for (const std::string& entry : log_entries(supervisor)) {
    if (!entry.starts_with("pid=")) continue;
    const auto id = static_cast<std::uint32_t>(std::stoul(entry.substr(4)));
    if (test::sample_program_running(id)) alive.insert(id);
  }
  EXPECT_EQ(alive, std::set<std::uint32_t>{*survivor});
}

}  // namespace
}  // namespace orvani::hub
