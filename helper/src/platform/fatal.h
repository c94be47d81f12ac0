#pragma once
// The fatal-error convention: a broken invariant or one of the few failures the
// service cannot go on after ends the process at once. One message goes to
// standard error naming the thread, the source location and the failure; then
// the process ends with exit status FATAL_EXIT_CODE, without unwinding, without
// clean-up and without any status report to the service manager.
// Safe to call from any thread.

#include <source_location>
#include <string_view>

namespace orvani {

inline constexpr int FATAL_EXIT_CODE = 101;

[[noreturn]] void fatal(std::string_view failure,
                        std::source_location where = std::source_location::current());

}  // namespace orvani
