// What a connection's Deadlines tell its slot, seen from the accept loop: a
// request answered at once (HTTP/1's fast path) wakes no loop that sleeps
// until the connection's idle deadline, while one that waits for more bytes
// does; and a request answered at once right after its idle deadline passed
// gets a deadline of its own, so that no sweep closes it meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "hub/http/connection/deadlines.h"
#include "hub/http/connection/server_state.h"

namespace orvani::hub {
namespace {

using std::chrono::milliseconds;

struct Row {
  const char* name;
  milliseconds idle_timeout;
  bool idle_deadline_passed;  // the request comes after the idle deadline (not yet swept)
  bool waits;                 // the request's head needs more reads (receiving) instead of being served at once
  bool wakes;                 // the loop is woken
  bool fresh_deadline;        // the slot's deadline is request_timeout from now, not the idle one kept
};

TEST(ConnectionDeadlines, ARequestAnsweredAtOnceWakesNoLoop) {
  const Row rows[] = {
      {"served at once: the idle deadline is kept, no wake", milliseconds(60000), false, false, false, false},
      {"its head needs more reads: request_timeout from now, earlier, wakes", milliseconds(60000), false, true, true,
       true},
      {"served at once after the idle deadline passed: a fresh deadline", milliseconds(1), true, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions options;
    options.idle_timeout = row.idle_timeout;
    options.request_timeout = milliseconds(10000);
    const auto state = std::make_shared<ServerState>(options);
    int wakes = 0;
    state->table.set_wake([&] { ++wakes; });
    ConnectionSlot slot(ServerState::table_of(state), NativeSocket{});
    Deadlines deadlines(slot, *state);
    ASSERT_TRUE(deadlines.admit());
    const Tick idle_deadline = deadlines.told();
    // The loop sweeps after accepting and sleeps until the idle deadline.
    state->table.sweep(state->clock.now());
    if (row.idle_deadline_passed) {
      while (state->clock.now() <= idle_deadline) {
      }
    }
    const Tick before = state->clock.now();
    if (row.waits) {
      deadlines.receiving();
    } else {
      deadlines.serving(state->clock.now());
    }
    EXPECT_EQ(wakes, row.wakes ? 1 : 0);
    if (row.fresh_deadline) {
      EXPECT_NE(deadlines.told(), idle_deadline);
      EXPECT_GE(deadlines.told(), before + 10000);
    } else {
      EXPECT_EQ(deadlines.told(), idle_deadline);
    }
    deadlines.idle(state->clock.now());  // the reply went out
    EXPECT_EQ(wakes, row.wakes ? 1 : 0) << "a later idle deadline woke the loop";
    slot.leave();
  }
}

}  // namespace
}  // namespace orvani::hub
