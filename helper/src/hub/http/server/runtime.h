#pragma once
// The hub's runtime: the service thread, on which the listener and the accept
// loop run, and the worker threads that serve the connections. The service,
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "hub/http/connection/read_buffer.h"
#include "hub/http/server/server.h"

namespace orvani::hub {

// Worker threads by default: one per logical processor the process may run
// on, at least one.
inline unsigned default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

class HubRuntime {
 public:
  // Starts `worker_count` (at least 1) worker threads, each running an event
  // loop of its own: a connection is served on one worker from its first
  // byte to its close (WorkerExecutors), so that a request is read, served
  // and answered on the thread that its readiness woke, and no other worker
  // wakes for it; and as many threads for route work, which may block
  // (ServerState::route_work_executor). Throws what thread creation throws
  // (the workers already started are then stopped and joined).
  explicit HubRuntime(unsigned worker_count = default_worker_count())
      : route_work_(std::max(1u, worker_count)) {
    const unsigned count = std::max(1u, worker_count);
    workers_.reserve(count);
    try {
      for (unsigned i = 0; i != count; ++i) workers_.push_back(std::make_unique<Worker>());
    } catch (...) {
      stop_workers();
      throw;
    }
  }
  HubRuntime(const HubRuntime&) = delete;
  HubRuntime& operator=(const HubRuntime&) = delete;
  // Stops and joins the workers if run() has not.
  ~HubRuntime() { stop_workers(); }

  // The service thread's executor: the listener's and the accept loop's.
  boost::asio::any_io_executor service_executor() { return service_thread_.get_executor(); }
  // The first worker's executor: for work that belongs to no connection.
  boost::asio::any_io_executor workers() { return workers_.front()->context.get_executor(); }
  // Every worker's executor, for the accept loop to share the connections out.
  WorkerExecutors worker_executors() {
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& worker : workers_) executors.push_back(worker->context.get_executor());
    return WorkerExecutors(std::move(executors), route_work_.get_executor());
  }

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
    stop_workers();
    if (failure) std::rethrow_exception(failure);
  }

  // Ends run() soon after: stops the service thread, ending the accept
  // loop's wait on it (stop_serving). Any thread, also before run().
  void stop() { stop_serving(service_thread_); }

 private:
  // One worker thread and its event loop, which runs until stopped. The
  // context's concurrency hint is 1: only its own thread runs its handlers
  // (others may still start operations and post to it).
  struct Worker {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{context.get_executor()};
    // Makes the context's socket service, and with it the reactor and its
    // descriptors, now rather than with the worker's first connection, so
    // that what the process holds does not grow as the first connections
    // come. Never opened.
    boost::asio::ip::tcp::socket unopened{context};
    // Outlives the thread, which installs it while it runs.
    ThreadCaches caches;
    std::thread thread{[this] {
      caches.install();
      context.run();
      ThreadCaches::uninstall();
    }};

    void stop() {
      context.stop();
      if (thread.joinable()) thread.join();
    }
  };

  // Stops every worker and the route work's threads, then joins them;
  // idempotent.
  void stop_workers() {
    for (const auto& worker : workers_) worker->context.stop();
    route_work_.stop();
    for (const auto& worker : workers_) worker->stop();
    route_work_.join();
  }

  boost::asio::io_context service_thread_{1};
  std::vector<std::unique_ptr<Worker>> workers_;
  // Destroyed first (all threads are joined before): route work not yet run
  // may own connections, whose sockets belong to the workers' contexts.
  boost::asio::thread_pool route_work_;
};

}  // namespace orvani::hub
