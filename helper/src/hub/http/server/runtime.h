#pragma once
// The hub's runtime: the service thread, on which the listener and the accept
// loop run, and the worker pool that serves the connections. The service,
// the foreground runner and the tests' server all run the hub through the
// HubApp (hub/app), which owns one HubRuntime.
//
// Threads: run() makes the calling thread the service thread until the main
// coroutine completes; the executors may be used from any thread.
//
// Defined in this header, not in a source of its own, so that the Asio
// scheduler code it instantiates is compiled, and inlined, within the source
// that runs it (hub/app/app.cpp): behind a separate source every request
// would cost more instructions (bench/peers/callgrind_ping.sh counts them).

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "hub/http/server/server.h"

namespace orvani::hub {

// Worker threads by default: one per logical processor the process may run
// on, at least one.
inline unsigned default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

class HubRuntime {
 public:
  // Starts `worker_count` (at least 1) worker threads. Throws what thread
  // creation throws.
  explicit HubRuntime(unsigned worker_count = default_worker_count()) : workers_(std::max(1u, worker_count)) {}
  HubRuntime(const HubRuntime&) = delete;
  HubRuntime& operator=(const HubRuntime&) = delete;
  // Stops and joins the workers if run() has not.
  ~HubRuntime() = default;

  // The service thread's executor: the listener's and the accept loop's.
  boost::asio::any_io_executor service_executor() { return service_thread_.get_executor(); }
  // The workers' executor: the connections'.
  boost::asio::any_io_executor workers() { return workers_.get_executor(); }

  // Runs `main` on the calling thread until it completes, then stops the
  // workers and waits for them, so that whatever the connections use may be
  // destroyed once this returns. An exception that ends `main` is rethrown
  // after that. Call once.
  void run(boost::asio::awaitable<void> main) {
    std::exception_ptr failure;
    boost::asio::co_spawn(service_thread_, std::move(main), [&failure](std::exception_ptr error) { failure = error; });
    try {
      service_thread_.run();
    } catch (...) {
      failure = std::current_exception();
    }
    workers_.stop();
    workers_.join();
    if (failure) std::rethrow_exception(failure);
  }

  // Ends run() soon after: stops the service thread, ending the accept
  // loop's wait on it (stop_serving). Any thread, also before run().
  void stop() { stop_serving(service_thread_); }

 private:
  boost::asio::io_context service_thread_{1};
  boost::asio::thread_pool workers_;
};

}  // namespace orvani::hub
