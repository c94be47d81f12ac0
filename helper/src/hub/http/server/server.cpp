#include "hub/http/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fatal.h"
#include "platform/listener_wait.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/system_error.h"
#include "hub/http/server/first_bytes.h"
#include "hub/http/connection/connection_table.h"
#include "hub/http/connection/would_block.h"

namespace orvani::hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string listener_failure_text(const tcp::endpoint& endpoint, std::uint32_t os_error) {
  return "error binding to " + endpoint.address().to_string() + ':' + std::to_string(endpoint.port()) +
         ": error creating server listener: " + system_error_text(os_error);
}

tcp::acceptor open_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  const auto fail = [&](std::uint32_t os_error) { fatal(listener_failure_text(endpoint, os_error), os_error); };
  auto opened = open_listening_socket(endpoint.address().to_v4().to_uint(), endpoint.port());
  if (const OsError* error = error_of(opened)) fail(error->code);
  OwnedSocket native(std::get<NativeSocket>(opened));

  tcp::acceptor listener(executor);
  error_code ec;
  listener.assign(tcp::v4(), native.get(), ec);
  if (ec) fail(static_cast<std::uint32_t>(ec.value()));
  native.release();  // the acceptor owns it now
  listener.local_endpoint(ec);
  if (ec) fail(static_cast<std::uint32_t>(ec.value()));
  return listener;
}

AcceptAction decide_accept(const error_code& accept_error, const error_code& local_address_error) {
  if (!accept_error) return local_address_error ? AcceptAction::DropConnection : AcceptAction::Serve;
  if (would_block(accept_error)) {
    return AcceptAction::WaitReady;
  }
  if (accept_error == asio::error::connection_refused || accept_error == asio::error::connection_reset ||
      accept_error == asio::error::connection_aborted) {
    return AcceptAction::RetryNow;
  }
  return AcceptAction::PauseOneSecond;
}

namespace {

// One accept attempt on the non-blocking `listener`: the connection, owned by
// a socket on `worker` with TCP_NODELAY set, and what decide_accept judges.
struct Accepted {
  tcp::socket socket;
  error_code accept_error;
  error_code local_address_error;
};

Accepted accept_one(NativeSocket listener, const asio::any_io_executor& worker) {
  Accepted result{tcp::socket(worker), {}, {}};
  const auto accepted = accept_pending(listener);
  if (const OsError* error = error_of(accepted)) {
    result.accept_error.assign(static_cast<int>(error->code), boost::system::system_category());
    return result;
  }
  OwnedSocket connection(std::get<NativeSocket>(accepted));
  result.socket.assign(tcp::v4(), connection.get(), result.local_address_error);
  if (result.local_address_error) return result;
  connection.release();  // the socket object owns it now
  error_code ignored;
  result.socket.set_option(tcp::no_delay(true), ignored);
  result.socket.local_endpoint(result.local_address_error);
  return result;
}



// What stop_serving and the accept loops running on one execution context
// share: the stop request and the wake-ups of the loops waiting. A service of
// the context, so that whoever stops it needs nothing but the context.
class ServingStop final : public asio::execution_context::service {
 public:
  using key_type = ServingStop;
  static asio::execution_context::id id;

  explicit ServingStop(asio::execution_context& context) : service(context) {}

  // The loop's thread: registers its wake-up; false when a stop was already
  // requested (the loop then ends without waiting).
  bool enter(const std::shared_ptr<ListenerWait>& wait) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    waits_.push_back(wait);
    return true;
  }
  void leave(const std::shared_ptr<ListenerWait>& wait) {
    std::lock_guard lock(mutex_);
    std::erase(waits_, wait);
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  void request() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& wait : waits_) wait->wake();
  }

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<ListenerWait>> waits_;
};

asio::execution_context::id ServingStop::id;

// After an accept failure that is not the client's (see decide_accept) and
// after a failed wait: the cause (no descriptors or memory left, a broken
// listener) usually persists, and retrying at once would spin the thread.
void pause_accepting() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Expires what is due at the clock's time (rounded down, so that nothing
// expires before its deadline) and, after a burst of connections closed,
// gives the freed heap memory back to the system. When the next sweep is due.
Tick sweep_connections(ServerState& state) {
  const ConnectionTable::Swept swept = state.table.sweep(state.clock.now());
  if (swept.many_closed) release_free_memory();
  return swept.next;
}

// Milliseconds from `now` until `due` for a wait (ListenerWait::FOREVER when
// nothing is due).
int wait_ms(Tick due, Tick now) {
  if (due == NO_DEADLINE) return ListenerWait::FOREVER;
  if (due <= now) return 0;
  return static_cast<int>(std::min<Tick>(due - now, std::numeric_limits<int>::max()));
}

// Accepts until the listener has nothing left (would-block) or a failure
// that is not the client's pauses it, sweeping whatever falls due meanwhile
// (also during a flood of connections).
void accept_pending_connections(NativeSocket listener, WorkerExecutors& workers,
                                const std::shared_ptr<ServerState>& state, const Routes& routes) {
  for (;;) {
    if (state->clock.now() >= state->table.wake_at()) sweep_connections(*state);
    Accepted accepted = accept_one(listener, workers.next());
    switch (decide_accept(accepted.accept_error, accepted.local_address_error)) {
      case AcceptAction::WaitReady:
        return;
      case AcceptAction::RetryNow:
        break;
      case AcceptAction::PauseOneSecond:
        pause_accepting();
        return;
      case AcceptAction::DropConnection:
        break;  // the socket closes as it goes out of scope
      case AcceptAction::Serve:
        start_connection(std::move(accepted.socket), state, routes);
        break;
    }
  }
}

}  // namespace

void stop_serving(asio::io_context& context) {
  asio::use_service<ServingStop>(context).request();
  context.stop();
}

asio::awaitable<void> accept_connections(tcp::acceptor& listener, const Routes& routes,
                                         WorkerExecutors workers, ServerOptions options) {
  // The loop waits for readiness itself and accepts without blocking, on its
  // own thread (nothing else runs on the listener's executor). Asio's
  // overlapped accept is not used: under Wine it stops completing for good
  // after a burst of connections that are reset while still in the backlog.
  // The wait has no bound: it ends for a connection, for the connection
  // table's next deadline, or when a connection or stop_serving wakes it;
  // it looks at the listener itself each time (listener_wait.h).
  const NativeSocket native = listener.native_handle();
  auto opened = ListenerWait::open(native);
  if (const OsError* error = error_of(opened)) {
    fatal("error waiting for connections: " + system_error_text(error->code), error->code);
  }
  const std::shared_ptr<ListenerWait> wait = std::get<std::shared_ptr<ListenerWait>>(std::move(opened));
  auto& stop = asio::use_service<ServingStop>(asio::query(listener.get_executor(), asio::execution::context));
  if (!stop.enter(wait)) co_return;
  struct Leave {
    ServingStop& stop;
    const std::shared_ptr<ListenerWait>& wait;
    ~Leave() { stop.leave(wait); }
  } leave{stop, wait};

  const auto state = std::make_shared<ServerState>(options);
  state->route_work_executor = workers.route_work();
  // Holds the wait, not the loop: connections outlive the loop.
  state->table.set_wake([wait] { wait->wake(); });
  for (;;) {
    const Tick due = sweep_connections(*state);
    const auto woken = wait->wait(wait_ms(due, state->clock.now()));
    // Lets a stopped executor end the loop; posting from the executor's own
    // thread needs no wake-up of its own.
    co_await asio::post(listener.get_executor(), asio::use_awaitable);
    if (stop.stopped()) co_return;
    if (error_of(woken) != nullptr) {
      pause_accepting();
      continue;
    }
    // Whatever woke it (a connection, a deadline, a wake-up), the loop takes
    // what is pending before it waits again, so that a connection never waits
    // in the backlog for a readiness report that a platform merged or lost.
    accept_pending_connections(native, workers, state, routes);
  }
}

}  // namespace orvani::hub
