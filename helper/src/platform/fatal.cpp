#include "platform/fatal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os_error.h"

namespace orvani {
namespace {

std::atomic<void (*)(void*, const FatalReport&) noexcept> installed_report{nullptr};
std::atomic<void*> installed_context{nullptr};
std::atomic<bool> reporting{false};
std::atomic<std::thread::id> reporting_thread{};

}  // namespace

void set_fatal_reporter(FatalReporter reporter) noexcept {
  installed_context.store(reporter.context);
  installed_report.store(reporter.report);
}

void fatal(std::string_view failure, std::source_location where) { fatal(failure, 0, where); }

void fatal_exception(std::exception_ptr error, std::source_location where) {
  if (!error) fatal("terminated without an exception", 0, where);
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    // Told without building a text from it: memory may be short.
    fatal("uncaught exception: out of memory (std::bad_alloc)", OUT_OF_MEMORY_ERROR, where);
  } catch (const std::exception& e) {
    fatal(std::string("uncaught exception: ") + e.what(), 0, where);
  } catch (...) {
    fatal("uncaught exception of unknown type", 0, where);
  }
  std::_Exit(FATAL_EXIT_CODE);  // not reached: rethrow_exception always throws
}

void terminate_through_fatal() noexcept {
  std::set_terminate([] { fatal_exception(std::current_exception()); });
}

void fatal(std::string_view failure, std::uint32_t os_error, std::source_location where) {
  std::ostringstream message;
  message << "thread '" << std::this_thread::get_id() << "' failed at " << where.file_name() << ':'
          << where.line() << ':' << where.column() << ":\n"
          << failure;
  const std::string text = message.str() + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (auto* report = installed_report.load()) {
    if (!reporting.exchange(true)) {
      reporting_thread.store(std::this_thread::get_id());
      report(installed_context.load(), FatalReport{std::string_view(text).substr(0, text.size() - 1), os_error});
    } else if (reporting_thread.load() != std::this_thread::get_id()) {
      // Another thread is reporting its own failure and ends the process when
      // done; give it the time to finish rather than cutting its report off.
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
  }
  // _Exit: no atexit handlers, no static destructors, no stack unwinding.
  std::_Exit(FATAL_EXIT_CODE);
}

}  // namespace orvani
