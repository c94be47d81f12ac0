// The connection table with the time passed in: when a sweep expires a
// connection, when the accept loop is asked to wake next, which deadlines
// wake a sleeping loop, which connection is closed to make room at the cap,
// and when a burst of closed connections is told. No sockets, no sleeps.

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
constexpr Activity IDLE = Activity::Idle, RECEIVING = Activity::Receiving, BUSY = Activity::Busy;

// Sets what `slot` does and until when.
void watch(ConnectionSlot& slot, Activity activity, Tick deadline) {
  if (activity == IDLE) slot.idle_until(deadline);
  if (activity == RECEIVING) slot.receiving_until(deadline);
  if (activity == BUSY) slot.busy_until(deadline);
}

// One step of a scenario: a connection (a letter) sets a deadline, and
// whether that woke the loop; or the loop sweeps at a time, and what it
// expired (letters, in any order) and when it wakes next.
struct Step {
  enum Op { Set, Sweep } op;
  char connection = 0;
  Activity kind = IDLE;
  Tick tick = 0;          // the deadline set, or the sweep's time
  bool woke = false;      // Set: the loop was woken
  Tick due = 0;           // Sweep: the next wake-up time returned
  std::string expired;    // Sweep: the connections expired
};

Step set(char connection, Activity kind, Tick deadline, bool woke) {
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
    ASSERT_TRUE(table->admit(*slot, 60000));
    slot->busy_until(NO_DEADLINE);  // each scenario sets its own deadlines
    slots.emplace(name, std::move(slot));
  }
  EXPECT_EQ(wakes, 0) << "admitting is the loop's own work: it sweeps after accepting";
  ASSERT_EQ(table->sweep(0).next, NO_DEADLINE);  // the loop now sleeps with no bound
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    if (step.op == Step::Set) {
      ConnectionSlot& slot = *slots.at(step.connection);
      const int before = wakes;
      watch(slot, step.kind, step.tick);
      EXPECT_EQ(wakes - before, step.woke ? 1 : 0);
    } else {
      expired.clear();
      EXPECT_EQ(table->sweep(step.tick).next, step.due);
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

// A table at its cap and one more connection: which one is closed to make
// room, and whether the new one is admitted.
struct Crowd {
  const char* name;
  std::size_t cap;
  struct Open {
    char name;
    Activity activity;
    Tick deadline;
  };
  std::vector<Open> open;  // admitted in this order
  std::string reclaimed;
  bool admitted;
};

TEST(ConnectionTableAdmission, AtTheCapIdleFirstThenReceivingNeverBusy) {
  const Crowd crowds[] = {
      {"below the cap nothing is closed", 3, {{'a', IDLE, 100}, {'b', BUSY, 200}}, "", true},
      {"the idle one that ends first", 3, {{'a', IDLE, 300}, {'b', IDLE, 100}, {'c', IDLE, 200}}, "b", true},
      {"idle before receiving, even when it ends later", 3,
       {{'a', RECEIVING, 100}, {'b', IDLE, 900}, {'c', BUSY, 50}}, "b", true},
      {"idle before receiving, whichever was admitted first", 3,
       {{'a', IDLE, 900}, {'b', RECEIVING, 100}, {'c', BUSY, 50}}, "a", true},
      {"with none idle, the receiving one that ends first", 3,
       {{'a', RECEIVING, 500}, {'b', BUSY, 10}, {'c', RECEIVING, 400}}, "c", true},
      {"equal deadlines: the one admitted first", 3, {{'a', IDLE, 100}, {'b', IDLE, 100}, {'c', IDLE, 100}}, "a",
       true},
      {"an idle one without a deadline still goes before any receiving one", 2,
       {{'a', RECEIVING, 100}, {'b', IDLE, NO_DEADLINE}}, "b", true},
      {"all busy: the new one is refused", 3, {{'a', BUSY, 100}, {'b', BUSY, NO_DEADLINE}, {'c', BUSY, 5}}, "", false},
      {"a cap of one", 1, {{'a', RECEIVING, 100}}, "a", true},
  };
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    ServerOptions options;
    options.max_connections = crowd.cap;
    auto table = std::make_shared<ConnectionTable>(options);
    std::string reclaimed, expired;
    std::vector<std::unique_ptr<ConnectionSlot>> slots;
    const auto open = [&](char name) -> ConnectionSlot& {
      auto& slot = *slots.emplace_back(std::make_unique<ConnectionSlot>(table, NativeSocket{}));
      slot.on_expiry([&reclaimed, &expired, name](bool for_room) { (for_room ? reclaimed : expired) += name; });
      return slot;
    };
    for (const Crowd::Open& connection : crowd.open) {
      ConnectionSlot& slot = open(connection.name);
      ASSERT_TRUE(table->admit(slot, 1000));
      watch(slot, connection.activity, connection.deadline);
    }
    ConnectionSlot& newcomer = open('z');
    EXPECT_EQ(table->admit(newcomer, 1000), crowd.admitted);
    EXPECT_EQ(reclaimed, crowd.reclaimed);
    EXPECT_EQ(table->size(), std::min(crowd.open.size() + 1, crowd.cap));
    // The one closed for room is out of the table: no sweep expires it; the
    // newcomer is idle until the deadline it was admitted with.
    table->sweep(999);
    EXPECT_EQ(expired.find('z'), std::string::npos);
    for (char name : reclaimed) EXPECT_EQ(expired.find(name), std::string::npos);
    expired.clear();
    table->sweep(1000);
    EXPECT_EQ(expired.find('z') != std::string::npos, crowd.admitted);
  }
}

// Connections opened and closed in a burst, then sweeps: when the table says
// that many closed (the accept loop then gives memory back), and whether the
// last leave woke the sleeping loop for that.
struct Burst {
  const char* name;
  std::size_t open;   // admitted at once
  std::size_t close;  // of them, closed again
  bool woke;          // the closing woke the loop
  struct Sweep {
    Tick at;
    bool many_closed;
    Tick next;  // when the next sweep is due
  };
  std::vector<Sweep> sweeps;
};

TEST(ConnectionTableAdmission, ABurstOfClosedConnectionsIsToldOncePerPeriod) {
  constexpr std::size_t MANY = ConnectionTable::MANY_CLOSED;
  constexpr Tick PERIOD = ConnectionTable::MANY_CLOSED_PERIOD_MS;
  const Burst bursts[] = {
      {"fewer than many closed: never told", MANY + 10, MANY - 1, false, {{PERIOD, false, NO_DEADLINE}}},
      {"many closed: told once the period since the start passed", MANY, MANY, true,
       {{PERIOD - 1, false, PERIOD}, {PERIOD, true, NO_DEADLINE}, {PERIOD + 1, false, NO_DEADLINE}}},
      {"told at the first sweep after the period", MANY + 5, MANY + 1, true,
       {{5 * PERIOD, true, NO_DEADLINE}, {6 * PERIOD, false, NO_DEADLINE}}},
  };
  for (const Burst& burst : bursts) {
    SCOPED_TRACE(burst.name);
    ServerOptions options;
    options.max_connections = 1000;
    auto table = std::make_shared<ConnectionTable>(options);
    int wakes = 0;
    table->set_wake([&] { ++wakes; });
    std::vector<std::unique_ptr<ConnectionSlot>> slots;
    for (std::size_t i = 0; i < burst.open; ++i) {
      auto& slot = *slots.emplace_back(std::make_unique<ConnectionSlot>(table, NativeSocket{}));
      slot.on_expiry([](bool) {});
      ASSERT_TRUE(table->admit(slot, NO_DEADLINE));
    }
    ASSERT_EQ(table->sweep(0).next, NO_DEADLINE);
    for (std::size_t i = 0; i < burst.close; ++i) slots[i]->leave();
    EXPECT_EQ(wakes, burst.woke ? 1 : 0);
    for (const Burst::Sweep& sweep : burst.sweeps) {
      SCOPED_TRACE("sweep at " + std::to_string(sweep.at));
      const ConnectionTable::Swept swept = table->sweep(sweep.at);
      EXPECT_EQ(swept.many_closed, sweep.many_closed);
      EXPECT_EQ(swept.next, sweep.next);
    }
  }
}

}  // namespace
}  // namespace orvani::hub
