#pragma once
// What every connection of one server shares: the clock of its deadlines,
// the connection table (the cap and the deadlines), the bound on route work
// and where it runs, and the budgets of HTTP/2 body and head bytes. Made
// once by whoever serves (the accept loop, a fuzz target); each connection
// keeps it alive through its slot, so it outlives the last of them.

#include "hub/http/asio_prelude.h"  // before any Asio header

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "hub/http/connection/byte_budget.h"
#include "hub/http/connection/connection_table.h"
#include "hub/http/connection/route_work.h"
#include "hub/http/connection/server_options.h"
#include "hub/http/connection/tick_clock.h"

namespace orvani::hub {

struct ServerState {
  explicit ServerState(const ServerOptions& options)
      : table(options), route_work(options.max_route_work),
        body_budget(options.body_budget),
        head_budget(options.head_budget) {}

  const ServerOptions& options() const { return table.options(); }

  // Where the route work of a connection served on `own` runs.
  const boost::asio::any_io_executor& route_work_on(const boost::asio::any_io_executor& own) const {
    return route_work_executor ? route_work_executor : own;
  }

  // The table alone, sharing this state's lifetime, for a connection's slot.
  static std::shared_ptr<ConnectionTable> table_of(const std::shared_ptr<ServerState>& state) {
    return {state, &state->table};
  }

  TickClock clock;
  ConnectionTable table;
  RouteWorkLimit route_work;
  // Where route work runs (Pending::finish: file reads, process calls, which
  // may block), so that it holds up no connection but its own; none: on the
  // connection's own executor.
  boost::asio::any_io_executor route_work_executor;
  ByteBudget body_budget;
  ByteBudget head_budget;
};

}  // namespace orvani::hub
