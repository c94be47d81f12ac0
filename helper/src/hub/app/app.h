#pragma once
// The hub put together once, for the service, hub_devserver and the tests'
// server alike: the Supervisor of the managed program (or the ProgramControl
// a test brings), the reporting of starts that did not start the program over
// it (with the timer that writes the summary of left-out warnings once it is
// due), the route table, and the HubRuntime that serves them on
// 127.0.0.1 within the server's options.
//
// Lifetime: everything the connections use is owned here and outlives the
// runtime's workers: serve() returns only after they ended, and the
// destructor stops and joins them first.
//
// Threads: listen() and serve() are called one after the other, from one
// thread or two (serve makes its caller the service thread); stop() from
// any thread.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hub/events/events.h"
#include "hub/events/reporting_programs.h"
#include "hub/http/server/runtime.h"
#include "hub/http/connection/server_options.h"
#include "hub/routes/api.h"
#include "hub/routes/routes.h"
#include "hub/supervisor/program_folder.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub {

struct AppOptions {
  // The port served on HUB_ADDRESS; 0: one that is free when listen() binds.
  std::uint16_t port = HUB_PORT;
  // The runtime's worker threads (at least 1).
  unsigned workers = default_worker_count();
  // The limits every connection is served within.
  ServerOptions server{};
  // Where the app's own Supervisor starts programs from (find_program_folder);
  // the default starts none.
  ProgramFolder program_folder{};
  // What GET /ping answers and starts are checked against (64 lowercase hex
  // characters). Must outlive the app.
  std::string_view expected_digest;
  // The routes' work, instead of the app's own Supervisor (tests). Must
  // outlive the app.
  ProgramControl* programs = nullptr;
  // Where a start that did not start the program is told, and the summary of
  // those the warning rate rule left out; null: nowhere. Must outlive the app.
  EventSink* events = nullptr;
  // The warning rate rule's clock: the summary's timer waits on the steady
  // clock for the time this clock gave.
  ReportingPrograms::Now now = WarningRate::Clock::now;
};

class HubApp {
 public:
  // Makes the program control, its reporting and the runtime with its
  // workers; binds nothing yet. Throws what thread creation throws.
  explicit HubApp(AppOptions options);
  // Stops the runtime and joins its workers, then frees the rest.
  ~HubApp();
  HubApp(const HubApp&) = delete;
  HubApp& operator=(const HubApp&) = delete;

  // Opens the listener on HUB_ADDRESS and the options' port and makes the
  // route table for the port bound (the one a Host header may name); returns
  // that port. A listener that cannot be opened ends the process (fatal,
  // open_listener). Call at most once, before serve().
  std::uint16_t listen();

  // Makes the calling thread the service thread: accepts and serves until
  // stop(), then stops the workers and waits for them. Listens first when
  // listen() was not called. Rethrows what ended the accept loop. Call once.
  void serve();

  // Ends serve() soon after, or makes it return at once when it has not
  // begun. Any thread.
  void stop();

 private:
  ServerOptions server_options_;
  std::uint16_t port_;
  std::string_view expected_digest_;
  Supervisor supervisor_;  // unused when the options bring programs
  ReportingPrograms reporting_;
  std::optional<Routes> routes_;
  // After what the connections use, so destroyed before it: no worker
  // outlives what it serves.
  HubRuntime runtime_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;  // on the runtime's service thread
};

}  // namespace orvani::hub
