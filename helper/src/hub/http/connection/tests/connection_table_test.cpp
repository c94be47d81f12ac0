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

#include "hub/http/connection/connection_table.h"

namespace orvani::hub {
namespace {

constexpr Tick SLACK = 250;  // the default options' sweep interval
constexpr Activity IDLE = Activity::Idle, RECEIVING = Activity::Receiving, BUSY = Activity::Busy;

// Sets what `slot` does, until when, and (idle or receiving) when it last
// made progress.
void watch(ConnectionSlot& slot, Activity activity, Tick deadline, Tick progressed = 0) {
  if (activity == IDLE) slot.idle_until(deadline, progressed);
  if (activity == RECEIVING) slot.receiving_until(deadline, progressed);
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
    ASSERT_TRUE(table->admit(*slot, 60000, 0));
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
    Tick progressed;  // when it last made progress (admitted, or told with what it does)
    Tick deadline;
    bool told = true;  // false: only admitted (idle, since its admission), nothing said since
  };
  std::vector<Open> open;  // admitted in this order
  std::string reclaimed;
  bool admitted;
};

// Told what it does after its admission at tick 0.
Crowd::Open doing(char name, Activity activity, Tick progressed, Tick deadline) {
  return {name, activity, progressed, deadline};
}
// Admitted at `at`, idle for the idle timeout, and nothing since.
Crowd::Open admitted(char name, Tick at) { return {name, IDLE, at, at + 60000, false}; }

TEST(ConnectionTableAdmission, AtTheCapTheLeastRecentProgressIdleOrReceivingNeverBusy) {
  constexpr Tick NEVER = NO_DEADLINE;
  const Crowd crowds[] = {
      {"below the cap nothing is closed", 3, {doing('a', IDLE, 100, 60100), doing('b', BUSY, 0, 200)}, "", true},
      {"the idle one that made progress least recently", 3,
       {doing('a', IDLE, 300, 60300), doing('b', IDLE, 100, 60100), doing('c', IDLE, 200, 60200)}, "b", true},
      {"a client served on its keep-alive connection stays; the slow body goes", 3,
       {doing('p', IDLE, 1990, 61990), doing('t', RECEIVING, 1000, 21000), doing('u', RECEIVING, 1500, 21500)}, "t",
       true},
      {"an idle one goes before a receiving one that progressed since", 3,
       {doing('a', RECEIVING, 900, 20900), doing('b', IDLE, 100, 60100), doing('c', BUSY, 0, 50)}, "b", true},
      {"the deadline plays no part: the one ending first stays when it progressed since", 3,
       {doing('a', IDLE, 500, 600), doing('b', IDLE, 400, 60400), doing('c', RECEIVING, 450, 800)}, "b", true},
      {"of two receiving, the one ending first stays when it progressed since", 2,
       {doing('a', RECEIVING, 700, 20100), doing('b', RECEIVING, 600, 20600)}, "b", true},
      {"one without a deadline is ranked by its progress like any other", 3,
       {doing('a', IDLE, 300, 60300), doing('b', RECEIVING, 200, NEVER), doing('c', IDLE, 100, NEVER)}, "c", true},
      {"a new connection counts from its admission", 3,
       {doing('a', RECEIVING, 150, 20150), admitted('b', 100), doing('c', IDLE, 200, 60200)}, "b", true},
      {"a new connection admitted since the others progressed stays", 3,
       {doing('a', RECEIVING, 50, 20050), admitted('b', 100), doing('c', IDLE, 70, 60070)}, "a", true},
      {"busy is never closed, however long since its progress", 2,
       {doing('a', BUSY, 0, NEVER), doing('b', IDLE, 900, 60900)}, "b", true},
      {"equal progress: the one admitted first", 3,
       {doing('a', IDLE, 100, 60100), doing('b', RECEIVING, 100, 20100), doing('c', IDLE, 100, 60100)}, "a", true},
      {"all busy: the new one is refused", 3,
       {doing('a', BUSY, 0, 100), doing('b', BUSY, 0, NEVER), doing('c', BUSY, 0, 5)}, "", false},
      {"a cap of one", 1, {doing('a', RECEIVING, 100, 20100)}, "a", true},
  };
  // The newcomer, after every other connection's progress.
  constexpr Tick NOW = 100000, NEWCOMER_DEADLINE = NOW + 60000;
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
      if (connection.told) {
        ASSERT_TRUE(table->admit(slot, 60000, 0));
        watch(slot, connection.activity, connection.deadline, connection.progressed);
      } else {
        ASSERT_TRUE(table->admit(slot, connection.deadline, connection.progressed));
      }
    }
    ConnectionSlot& newcomer = open('z');
    EXPECT_EQ(table->admit(newcomer, NEWCOMER_DEADLINE, NOW), crowd.admitted);
    EXPECT_EQ(reclaimed, crowd.reclaimed);
    EXPECT_EQ(table->size(), std::min(crowd.open.size() + 1, crowd.cap));
    // The one closed for room is out of the table: no sweep expires it; the
    // newcomer is idle until the deadline it was admitted with.
    table->sweep(NEWCOMER_DEADLINE - 1);
    EXPECT_EQ(expired.find('z'), std::string::npos);
    for (char name : reclaimed) EXPECT_EQ(expired.find(name), std::string::npos);
    expired.clear();
    table->sweep(NEWCOMER_DEADLINE);
    EXPECT_EQ(expired.find('z') != std::string::npos, crowd.admitted);
  }
}

// Newcomers one after another at the cap, as a client that opens a
// connection now and then meets connections that trickle their bodies: each
// newcomer makes room by closing the slowest, never the client served on its
// keep-alive connection, nor a newcomer that has just been admitted.
TEST(ConnectionTableAdmission, NewcomersAtTheCapCloseTheSlowestFirst) {
  ServerOptions options;
  options.max_connections = 4;
  auto table = std::make_shared<ConnectionTable>(options);
  std::string reclaimed;
  std::map<char, std::unique_ptr<ConnectionSlot>> slots;
  const auto admit = [&](char name, Tick now) {
    auto& slot = *slots.emplace(name, std::make_unique<ConnectionSlot>(table, NativeSocket{})).first->second;
    slot.on_expiry([&reclaimed, name](bool for_room) { if (for_room) reclaimed += name; });
    return table->admit(slot, now + 60000, now);
  };
  // A client served every 20 ms ('p') and three that trickle a body, a byte
  // every 2 s ('a' to 'c', each a little later).
  ASSERT_TRUE(admit('p', 0));
  for (const char name : {'a', 'b', 'c'}) {
    ASSERT_TRUE(admit(name, 10));
    slots.at(name)->busy_until(20010);  // the head is routed
  }
  const auto trickle = [&](char name, Tick at) { slots.at(name)->receiving_until(at + 20000, at); };
  // The client's requests from `from` to `to`, one every 20 ms.
  const auto served = [&](Tick from, Tick to) {
    for (Tick at = from; at <= to; at += 20) {
      slots.at('p')->receiving_until(at + 20000, at);
      slots.at('p')->busy_until(at + 20000);
      slots.at('p')->idle_until(at + 60000, at);
    }
  };
  trickle('a', 100);
  trickle('b', 200);
  trickle('c', 300);
  served(20, 1000);
  // A newcomer at 1000 closes the oldest trickler.
  EXPECT_TRUE(admit('x', 1000));
  EXPECT_EQ(reclaimed, "a");
  served(1020, 2180);
  trickle('b', 2200);  // progress again: 'c' is now the slowest
  EXPECT_TRUE(admit('y', 2210));
  EXPECT_EQ(reclaimed, "ac");
  served(2220, 2300);
  // 'x' said nothing since its admission at 1000: it is now the slowest,
  // behind 'b' (2200), 'y' (2210) and the served client (2300).
  EXPECT_TRUE(admit('w', 2310));
  EXPECT_EQ(reclaimed, "acx");
  EXPECT_EQ(table->size(), 4u);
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
      ASSERT_TRUE(table->admit(slot, NO_DEADLINE, 0));
    }
    ASSERT_EQ(table->sweep(0).next, NO_DEADLINE);
    for (std::size_t i = 0; i < burst.close; ++i) slots[i]->leave();
    EXPECT_EQ(wakes, burst.woke ? 1 : 0);
    // Woken, the loop sleeps until the period since the start ends; else without a bound.
    EXPECT_EQ(table->wake_at(), burst.woke ? PERIOD : NO_DEADLINE);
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
