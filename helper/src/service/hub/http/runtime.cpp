/*
 * Runs the main coroutine on the calling thread, then ends the worker pool before reporting a
 * failure.
 */
#include "service/hub/http/runtime.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace orvani::hub {

namespace asio = boost::asio;

unsigned default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

HubRuntime::HubRuntime(unsigned worker_count) : workers_(std::max(1u, worker_count)) {}

void HubRuntime::run(asio::awaitable<void> main) {
  std::exception_ptr failure;
  asio::co_spawn(service_thread_, std::move(main), [&failure](std::exception_ptr error) { failure = error; });
  try {
    service_thread_.run();
  } catch (...) {
    // Kept rather than passed on at once, so that the workers are still joined when a handler
    // throws.
    failure = std::current_exception();
  }
  workers_.stop();
  workers_.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvani::hub
