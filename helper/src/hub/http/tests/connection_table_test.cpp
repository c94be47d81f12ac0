// The connection table's deadline bookkeeping, with the time passed in: when
// a sweep expires a connection, when the accept loop is asked to wake next,
// and which deadlines wake a sleeping loop. No sockets, no sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/http/connection_table.h"

namespace orvani::hub {
namespace {

constexpr Tick SLACK = 250;  // the default options' sweep interval
constexpr std::uint64_t IDLE = 0, RECEIVING = 1, BUSY = 2;

// One step of a scenario: a connection (a letter) sets a deadline, and
// whether that woke the loop; or the loop sweeps at a time, and what it
// expired (letters, in any order) and when it wakes next.
struct Step {
  enum Op { Set, Sweep } op;
  char connection = 0;
  std::uint64_t kind = IDLE;
  Tick tick = 0;          // the deadline set, or the sweep's time
  bool woke = false;      // Set: the loop was woken
  Tick due = 0;           // Sweep: the next wake-up time returned
  std::string expired;    // Sweep: the connections expired
};

Step set(char connection, std::uint64_t kind, Tick deadline, bool woke) {
  return {Step::Set, connection, kind, deadline, woke, 0, {}};
}
Step sweep(Tick at, Tick due, std::string expired = {}) { return {Step::Sweep, 0, IDLE, at, false, due, expired}; }

struct Scenario {
  const char* name;
  std::string connections;  // admitted before the first step
  std::vector<Step> steps;
};

void run(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  auto table = std::make_shared<ConnectionTable>(ServerOptions{});
  ASSERT_EQ(static_cast<Tick>(table->sweep_interval().count()), SLACK);
  int wakes = 0;
  table->set_wake([&] { ++wakes; });
  std::string expired;
  std::map<char, std::unique_ptr<ConnectionSlot>> slots;
  for (const char name : scenario.connections) {
    auto slot = std::make_unique<ConnectionSlot>(table, NativeSocket{});
    slot->on_expiry([&expired, name](bool reclaimed) {
      EXPECT_FALSE(reclaimed);
      expired += name;
    });
    ASSERT_TRUE(table->admit(*slot));
    slot->busy_until(NO_DEADLINE);  // each scenario sets its own deadlines
    slots.emplace(name, std::move(slot));
  }
  EXPECT_EQ(wakes, 0) << "admitting is the loop's own work: it sweeps after accepting";
  ASSERT_EQ(table->sweep_at(0), NO_DEADLINE);  // the loop now sleeps with no bound
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    if (step.op == Step::Set) {
      ConnectionSlot& slot = *slots.at(step.connection);
      const int before = wakes;
      if (step.kind == IDLE) slot.idle_until(step.tick);
      if (step.kind == RECEIVING) slot.receiving_until(step.tick);
      if (step.kind == BUSY) slot.busy_until(step.tick);
      EXPECT_EQ(wakes - before, step.woke ? 1 : 0);
    } else {
      expired.clear();
      EXPECT_EQ(table->sweep_at(step.tick), step.due);
      std::sort(expired.begin(), expired.end());
      EXPECT_EQ(expired, step.expired);
      EXPECT_EQ(table->wake_at(), step.due);
    }
  }
}

TEST(ConnectionTableDeadlines, SleepOnlyUntilTheEarliestDeadline) {
  const Scenario scenarios[] = {
      {"nothing connected: no wake-up at all", "", {sweep(0, NO_DEADLINE), sweep(100000, NO_DEADLINE)}},
      {"one idle connection: woken for its deadline plus the slack, never before it",
       "a",
       {set('a', IDLE, 60000, true), sweep(0, 60000 + SLACK), sweep(59999, 60000 + SLACK),
        sweep(60000, NO_DEADLINE, "a")}},
      {"deadlines within the slack expire in one sweep; later ones wait",
       "abc",
       {set('a', IDLE, 1000, true), set('b', IDLE, 1000 + SLACK, false), set('c', IDLE, 5000, false),
        sweep(0, 1000 + SLACK), sweep(1000 + SLACK, 5000 + SLACK, "ab"), sweep(5000 + SLACK, NO_DEADLINE, "c")}},
      {"a deadline earlier than the loop sleeps until wakes it once; later ones do not",
       "abc",
       {set('a', IDLE, 60000, true), set('b', IDLE, 60000, false), set('c', IDLE, 60000, false),
        sweep(10, 60000 + SLACK), set('b', RECEIVING, 20000, true), set('c', BUSY, 30000, false),
        set('c', BUSY, 20000, false), set('a', RECEIVING, 19000, true), set('b', BUSY, 80000, false),
        sweep(50, 19000 + SLACK)}},
      {"no deadline never wakes; setting one again after expiry does",
       "a",
       {set('a', BUSY, 1000, true), sweep(0, 1000 + SLACK), set('a', BUSY, NO_DEADLINE, false),
        sweep(2000, NO_DEADLINE), set('a', BUSY, 3000, true), sweep(2500, 3000 + SLACK),
        sweep(3000, NO_DEADLINE, "a"), set('a', IDLE, 9000, true), sweep(3000, 9000 + SLACK)}},
  };
  for (const Scenario& scenario : scenarios) run(scenario);
}

}  // namespace
}  // namespace orvani::hub
