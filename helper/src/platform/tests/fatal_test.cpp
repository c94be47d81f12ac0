// The fatal path: standard error first, then the installed reporter with the
// same message and the system error code, then FATAL_EXIT_CODE. Each case
// runs in a child process (a death test).
#include "platform/fatal.h"
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvani {
namespace {

// Writes what it was told to standard error, where the death test reads it,
// on one line ('/' for the line feed: death-test patterns do not span lines
// alike on every platform).
void echo_report(void* context, const FatalReport& failure) noexcept {
  std::string message(failure.message);
  for (char& c : message) c = c == '\n' ? '/' : c;
  std::fprintf(stderr, "[reported %s os_error=%u message=<%s>]\n", static_cast<const char*>(context),
               static_cast<unsigned>(failure.os_error), message.c_str());
  std::fflush(stderr);
}

// A reporter that must not be called: its exit status gives it away.
void unwanted_report(void*, const FatalReport&) noexcept { std::_Exit(3); }

// Calls fatal again from inside the reporter: the second call must not report
// again (nor loop, nor wait for itself); the process still ends with
// FATAL_EXIT_CODE.
void failing_report(void*, const FatalReport&) noexcept {
  std::fputs("[reporter ran]\n", stderr);
  fatal("the reporter failed too", 7);
}

TEST(FatalDeathTest, ReportsTheMessageAndTheSystemCodeThenEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    std::uint32_t os_error;
    bool with_code;
    const char* expected;
  };
  const Row rows[] = {
      {10048, true, R"(\[reported ctx os_error=10048 message=<thread '.*' failed at .*fatal_test\.cpp:.*:.*:/port in use>\])"},
      {0, false, R"(\[reported ctx os_error=0 message=<thread '.*' failed at .*fatal_test\.cpp:.*:.*:/port in use>\])"},
  };
  static char context[] = "ctx";
  for (const Row& row : rows) {
    EXPECT_EXIT(
        {
          set_fatal_reporter({echo_report, context});
          if (row.with_code) fatal("port in use", row.os_error);
          fatal("port in use");
        },
        testing::ExitedWithCode(FATAL_EXIT_CODE), row.expected)
        << "os_error " << row.os_error;
  }
}

TEST(FatalDeathTest, WithoutAReporterOnlyStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_fatal_reporter({unwanted_report, nullptr});
        set_fatal_reporter({});
        fatal("nobody listens", 5);
      },
      testing::ExitedWithCode(FATAL_EXIT_CODE), "nobody listens");
}

TEST(FatalDeathTest, AFailingReporterIsNotCalledTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_fatal_reporter({failing_report, nullptr});
        fatal("first", 1);
      },
      testing::ExitedWithCode(FATAL_EXIT_CODE), "the reporter failed too");
}

// An exception that nothing handled: told as a fatal error with its text,
// and out of memory with the system's code for it.
TEST(FatalDeathTest, UncaughtExceptionsAreToldAsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string oom_code = std::to_string(OUT_OF_MEMORY_ERROR);
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string expected;
  } rows[] = {
      {"out of memory", std::make_exception_ptr(std::bad_alloc()),
       R"(\[reported ctx os_error=)" + oom_code + R"( message=<.*/uncaught exception: out of memory.*>\])"},
      {"a standard exception", std::make_exception_ptr(std::runtime_error("broken invariant")),
       R"(\[reported ctx os_error=0 message=<.*/uncaught exception: broken invariant>\])"},
      {"anything else", std::make_exception_ptr(42),
       R"(\[reported ctx os_error=0 message=<.*/uncaught exception of unknown type>\])"},
  };
  static char context[] = "ctx";
  for (const auto& row : rows) {
    EXPECT_EXIT(
        {
          set_fatal_reporter({echo_report, context});
          fatal_exception(row.error);
        },
        testing::ExitedWithCode(FATAL_EXIT_CODE), row.expected)
        << row.name;
  }
}

// With terminate going through fatal, an exception escaping a thread ends the
// process as a fatal error (reported, FATAL_EXIT_CODE) instead of an abort.
TEST(FatalDeathTest, AnExceptionEscapingAThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char context[] = "ctx";
  EXPECT_EXIT(
      {
        set_fatal_reporter({echo_report, context});
        terminate_through_fatal();
        std::thread([] { throw std::bad_alloc(); }).join();
      },
      testing::ExitedWithCode(FATAL_EXIT_CODE),
      R"(\[reported ctx os_error=)" + std::to_string(OUT_OF_MEMORY_ERROR) + R"( message=<.*uncaught exception: out of memory)");
}

}  // namespace
}  // namespace orvani
