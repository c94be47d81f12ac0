#pragma once
// The fatal-error convention: a broken invariant or one of the few failures the
// service cannot go on after ends the process at once. One message goes to
// standard error naming the thread, the source location and the failure; then
// the installed reporter, if any, is told (the service writes the event log and
// reports SERVICE_STOPPED with the code); then the process ends with exit
// status FATAL_EXIT_CODE, without unwinding and without clean-up.
// Safe to call from any thread.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string_view>

namespace orvani {

inline constexpr int FATAL_EXIT_CODE = 101;

// What a reporter learns of a fatal error. Both views live until the process
// ends (the reporter never returns to a caller that could free them).
struct FatalReport {
  std::string_view message;  // the whole text written to standard error, without its final line feed
  std::uint32_t os_error;    // the system error code behind the failure; 0 when there is none
};

// Told once, on the failing thread, after standard error was written and
// before the process ends. It must not call fatal itself and must not wait on
// anything another thread could hold forever.
struct FatalReporter {
  void (*report)(void* context, const FatalReport& failure) noexcept = nullptr;
  void* context = nullptr;
};

// Installs `reporter` for every later fatal error (an empty one removes it).
// The service glue installs its own before the service can fail; `context`
// must live until the process ends.
void set_fatal_reporter(FatalReporter reporter) noexcept;

[[noreturn]] void fatal(std::string_view failure,
                        std::source_location where = std::source_location::current());

// The same, for a failure that has a system error code (a Windows error or
// Windows Sockets code; errno on POSIX).
[[noreturn]] void fatal(std::string_view failure, std::uint32_t os_error,
                        std::source_location where = std::source_location::current());

// The same for an exception that nothing handled: "uncaught exception: " and
// its what() (or that its type is unknown). std::bad_alloc is told with
// OUT_OF_MEMORY_ERROR as its system error code; any other with none. A null
// `error` is told as a termination without an exception.
[[noreturn]] void fatal_exception(std::exception_ptr error,
                                  std::source_location where = std::source_location::current());

// Makes std::terminate end the process through fatal_exception with the
// exception being handled, if any: an exception that escapes a thread (a
// worker's handler, say) or a noexcept function is then told as a fatal
// error instead of an abort that nobody hears of. Process-wide; the service
// glue installs it once, before any thread of its own starts.
void terminate_through_fatal() noexcept;

}  // namespace orvani
