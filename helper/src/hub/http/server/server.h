#pragma once
// The hub's HTTP server: the listener on 127.0.0.1:47890, the accept loop, and
// one task per connection on the worker threads.
//
// Threads: the listener and the accept loop live on the executor of the
// coroutine that awaits them (the service thread's); every connection runs on
// one worker's executor, and its routes' work (file reads, process calls),
// which may block, on the route work's (WorkerExecutors::route_work).

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hub/http/connection/server_options.h"
#include "hub/routes/api.h"
#include "hub/routes/routes.h"

namespace orvani::hub {

// The endpoint, HUB_ADDRESS and HUB_PORT, is declared in routes/api.h.

// Opens the listener on `endpoint` (an IPv4 address; port 0 takes any free
// port), registered with `executor`. Any failure ends the process (fatal)
// with "error binding to <endpoint>: error creating server listener: <system
// error text>".
boost::asio::ip::tcp::acceptor open_listener(boost::asio::any_io_executor executor,
                                             const boost::asio::ip::tcp::endpoint& endpoint);

// The executors connections are served on, one per worker thread: each new
// connection gets the next in turn and stays on it, so that its work never
// moves between threads; and the one their route work runs on, which may
// block (ServerState::route_work_executor). One executor is a set of one
// that also runs the route work. Used by the accept loop's thread only.
class WorkerExecutors {
 public:
  WorkerExecutors(boost::asio::any_io_executor executor) : executors_{executor}, route_work_(std::move(executor)) {}
  WorkerExecutors(std::vector<boost::asio::any_io_executor> executors, boost::asio::any_io_executor route_work)
      : executors_(std::move(executors)), route_work_(std::move(route_work)) {}

  const boost::asio::any_io_executor& route_work() const { return route_work_; }

  // The executor of the next connection; there is at least one.
  const boost::asio::any_io_executor& next() {
    const std::size_t index = next_;
    next_ = next_ + 1 == executors_.size() ? 0 : next_ + 1;
    return executors_[index];
  }

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  boost::asio::any_io_executor route_work_;
  std::size_t next_ = 0;
};

// Accepts connections on `listener` and serves each as HTTP/1.x or HTTP/2 on
// one of `workers`, within `options` (the connection cap, timeouts and sizes). Runs
// on the listener's executor, which must be an io_context's and also sweeps
// the connections for expired deadlines. It blocks that thread while it
// waits, with no time bound when no deadline is due; it completes only once
// stop_serving was called for that io_context (or never resumes once the
// io_context is stopped). `routes` must outlive every connection. Failing to
// set up the wait ends the process (fatal).
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& listener, const Routes& routes,
                                                WorkerExecutors workers, ServerOptions options = {});

// Stops `context` and ends the wait of every accept loop running on it, so
// that its run() returns at once. Any thread; idempotent. A loop started on
// `context` afterwards completes at once.
void stop_serving(boost::asio::io_context& context);

// The fatal message for a listener that cannot be opened.
std::string listener_failure_text(const boost::asio::ip::tcp::endpoint& endpoint, std::uint32_t os_error);

// What the accept loop does after one accept attempt.
enum class AcceptAction {
  WaitReady,       // nothing to accept yet (would block): wait until the listener is ready again
  RetryNow,        // a connection that was refused, reset or aborted before it was taken: accept again at once
  PauseOneSecond,  // any other accept failure: stop accepting for a second
  Serve,           // spawn the connection's task
  DropConnection,  // accepted, but its local address cannot be read: close it, keep accepting
};

// `accept_error`: the accept call's outcome; `local_address_error`: getsockname
// on the accepted socket (only looked at when the accept succeeded).
AcceptAction decide_accept(const boost::system::error_code& accept_error,
                           const boost::system::error_code& local_address_error);

}  // namespace orvani::hub
