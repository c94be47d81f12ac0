#pragma once
// What every connection of one server shares: the clock of its deadlines,
// the connection table (the cap and the deadlines), the bound on route work
// and the budgets of HTTP/2 body and head bytes. Made once by whoever serves (the accept loop, a fuzz target); each
// connection keeps it alive through its slot, so it outlives the last of them.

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

  // The table alone, sharing this state's lifetime, for a connection's slot.
  static std::shared_ptr<ConnectionTable> table_of(const std::shared_ptr<ServerState>& state) {
    return {state, &state->table};
  }

  TickClock clock;
  ConnectionTable table;
  RouteWorkLimit route_work;
  ByteBudget body_budget;
  ByteBudget head_budget;
};

}  // namespace orvani::hub
