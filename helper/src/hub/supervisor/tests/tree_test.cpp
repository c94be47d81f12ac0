#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "hub/supervisor/supervisor.h"
#include "hub/supervisor/tests/support.h"

// What a stop ends besides the program, and what bounds the output readers:
// a program's tree goes with it, and a pipe held outside the tree keeps its
// reader only for a grace after the stop.

namespace orvani::hub {
namespace {

using test::log_entries;
using test::ProcessObserver;
using test::sample_program;
using test::unique_tag;
using test::wait_for_entry;

// Threads beyond the two readers allowed, for what the system starts in this
// process on its own: none natively; under Wine one more now and then (seen
// once a test had ended a job with a grandchild in it), which stays.
#ifdef _WIN32
constexpr std::size_t SYSTEM_THREAD_SLACK = 1;
#else
constexpr std::size_t SYSTEM_THREAD_SLACK = 0;
#endif
// Copies of the sample alive at once while the `child` program is started over
// and over, with the tree ended at each start: the newest program and its
// child, and the two before them, possibly still being ended.
constexpr std::size_t COPIES_AT_ONCE = 6;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The first entry starting with `prefix` that is not in `seen`, which it joins;
// empty if none came.
std::string wait_for_new_entry(const Supervisor& supervisor, std::string_view prefix, std::set<std::string>& seen) {
  std::string found;
  wait_until([&] {
    for (const std::string& entry : log_entries(supervisor)) {
      if (entry.starts_with(prefix) && !seen.contains(entry)) {
        found = entry;
        return true;
      }
    }
    return false;
  });
  if (!found.empty()) seen.insert(found);
  return found;
}

// start_process, again when Wine's CreateProcessW refused the launch with
// ERROR_INTERNAL_ERROR (the new process ended during its start-up: seen about
// once in several hundred launches on a loaded machine, with or without a
// job). Counts those refusals in `refused`.
std::string start_again_if_refused(Supervisor& supervisor, const std::string& program, const std::string& arg,
                                   [[maybe_unused]] int& refused) {
  std::string reply = supervisor.start_process(program, arg);
#ifdef _WIN32
  for (int attempt = 0; attempt < 3 && reply.ends_with(" (os error 1359)"); ++attempt) {
    ++refused;
    reply = supervisor.start_process(program, arg);
  }
#endif
  return reply;
}

// The threads of this test process with no output reader left.
std::size_t threads_without_readers(Supervisor& supervisor, const std::string& program) {
  // Once, so that what the system starts for a first launch is counted here.
  EXPECT_EQ(supervisor.start_process(program, "exit"), "");
  supervisor.stop_process();
  supervisor.wait_for_output_readers_for_testing();
  return test::thread_count();
}

TEST(SupervisorTree, StopAndReplacingStartEndWhatTheProgramStarted) {
  for (const bool by_start : {false, true}) {
    SCOPED_TRACE(by_start ? "replaced by a start" : "stopped");
    Supervisor supervisor;
    const std::string tag = unique_tag();
    ASSERT_EQ(supervisor.start_process(sample_program(), "tree" + tag), "");
    const auto program_id = supervisor.managed_process_id_for_testing();
    ASSERT_TRUE(program_id);
    ASSERT_TRUE(wait_for_entry(supervisor, "arg=grandchild" + tag));
    // Both say "pid=<id>": the grandchild's is the one that is not the program's.
    std::set<std::string> seen{"pid=" + std::to_string(*program_id)};
    const std::string grandchild_entry = wait_for_new_entry(supervisor, "pid=", seen);
    ASSERT_FALSE(grandchild_entry.empty());
    const auto grandchild = ProcessObserver::open(static_cast<std::uint32_t>(std::stoul(grandchild_entry.substr(4))));
    ASSERT_TRUE(grandchild);
    ASSERT_FALSE(grandchild->has_ended());

    if (by_start) {
      ASSERT_EQ(supervisor.start_process(sample_program(), "next"), "");
    } else {
      EXPECT_EQ(supervisor.stop_process(), "");
    }
    EXPECT_TRUE(wait_until([&] { return grandchild->has_ended(); }));
#ifdef _WIN32
    EXPECT_EQ(grandchild->exit_code(), 1u);  // ended with its job
#endif
    if (by_start) {
      EXPECT_TRUE(wait_for_entry(supervisor, "arg=next"));
    }
    supervisor.stop_process();
    // Every holder of the pipes has ended: the readers end with what was written.
    supervisor.wait_for_output_readers_for_testing();
    const std::vector<std::string> entries = log_entries(supervisor);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), grandchild_entry), 1);
  }
}

// The program ends at once and its child keeps the pipe for a few seconds.
// Each start ends the tree of the one before, so neither processes nor
// readers pile up however fast the starts come.
TEST(SupervisorTree, RepeatedStartsOfAProgramWhoseChildKeepsItsPipeLeaveThreadsAndProcessesFlat) {
  constexpr int STARTS = 200;
  const std::filesystem::path copy = test::sample_copy();
  const std::string program = test::utf8(copy);
  Supervisor supervisor;
  const std::size_t threads_before = threads_without_readers(supervisor, program);
  std::size_t most_threads = 0;
  std::size_t most_copies = 0;
  const std::string tag = unique_tag();
  int refused = 0;
  for (int i = 0; i < STARTS; ++i) {
    const std::string run = tag + "-" + std::to_string(i);
    ASSERT_EQ(start_again_if_refused(supervisor, program, "child" + run, refused), "");
    // The child runs and holds the pipe before the next start comes.
    ASSERT_TRUE(wait_for_entry(supervisor, "arg=orphan" + run)) << i;
    most_threads = std::max(most_threads, test::thread_count());
    most_copies = std::max(most_copies, test::running_copies(copy));
  }
  std::cout << "threads: " << threads_before << " before, at most " << most_threads << " during " << STARTS
            << " starts; copies of the program alive at once: at most " << most_copies
            << "; launches the system refused and were made again: " << refused << "\n";
  EXPECT_LE(most_threads, threads_before + 2 + SYSTEM_THREAD_SLACK);
  EXPECT_LE(most_copies, COPIES_AT_ONCE);

  supervisor.stop_process();
  EXPECT_TRUE(wait_until([&] { return test::running_copies(copy) == 0; })) << test::running_copies(copy);
  supervisor.wait_for_output_readers_for_testing();
  EXPECT_LE(test::thread_count(), threads_before + SYSTEM_THREAD_SLACK);
}

// A process outside the program's tree (the stop cannot end it) holds the
// pipe: the reader still ends, the grace after its program's stop, and a
// later start ends it at once, so at most two readers are ever alive.
TEST(SupervisorTree, ReaderEndsThoughAProcessOutsideTheTreeHoldsThePipe) {
  constexpr int STARTS = 5;
  Supervisor supervisor;
  const std::size_t threads_before = threads_without_readers(supervisor, sample_program());
  const std::string escape = "escape:" + std::to_string(test::this_process_id());
  std::set<std::string> held;
  std::size_t most_threads = 0;
  int refused = 0;
  for (int i = 0; i < STARTS; ++i) {
    ASSERT_EQ(start_again_if_refused(supervisor, sample_program(), escape + unique_tag(), refused), "");
    const std::string entry = wait_for_new_entry(supervisor, "held=", held);
    ASSERT_FALSE(entry.empty()) << i;
    ASSERT_NE(entry, "held=none");
    most_threads = std::max(most_threads, test::thread_count());
  }
  std::cout << "threads: " << threads_before << " before, at most " << most_threads << " during " << STARTS
            << " starts\n";
  EXPECT_LE(most_threads, threads_before + 2 + SYSTEM_THREAD_SLACK);

  supervisor.stop_process();
  // Every reader ends while the pipes are still held.
  auto readers = std::async(std::launch::async, [&] { supervisor.wait_for_output_readers_for_testing(); });
  const bool readers_ended = readers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const std::size_t threads_after = test::thread_count();
  // Released before waiting on, so that readers that failed to end cannot hang the test.
  for (const std::string& entry : held) test::release_holder(entry);
  readers.wait();
  EXPECT_TRUE(readers_ended);
  EXPECT_LE(threads_after, threads_before + SYSTEM_THREAD_SLACK);
}

}  // namespace
}  // namespace orvani::hub
