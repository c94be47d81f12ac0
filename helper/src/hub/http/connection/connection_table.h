#pragma once
// Every open connection of the server, for the connection cap and the
// timeouts. Each connection keeps in its slot when it expires, what it does
// (idle, receiving a request, busy) and when it last made progress; the
// accept loop admits new connections and sweeps the table for expired ones.
// No connection holds a timer of its own: a deadline costs one atomic store
// (two with the time of progress), one atomic load and compare, and a wake of
// the accept loop only when it comes before the time the loop sleeps until.
//
// The table reads no clock: every time it is given is a Tick of the server's
// TickClock (tick_clock.h), deadlines read rounded up and sweeps rounded
// down, so that a deadline is never acted on early.
//
// The loop sleeps until the earliest deadline plus the slack
// (sweep_interval), so that deadlines close together expire in one sweep, and
// without any bound while no deadline is set: a deadline is acted on at most
// the slack (and the thread's scheduling) late.
//
// Threads: admit, sweep and the expiry actions run on the accept loop's
// thread; a connection updates its own slot from whichever thread serves it
// (one at a time). The table's lock is held only by admit, sweep, leave and
// on_expiry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/socket.h"
#include "hub/http/connection/server_options.h"
#include "hub/http/connection/tick_clock.h"

namespace orvani::hub {

class ConnectionTable;

// What a connection does. To make room for a new connection at the cap, the
// idle or receiving one (its head, or a body no route has yet: nothing handed
// to a route) that made progress least recently is closed, idle and
// receiving alike; busy ones never.
enum class Activity : std::uint64_t { Idle, Receiving, Busy };

// One connection's entry: registered by ConnectionTable::admit, removed by
// leave (or its destructor), which must come before the socket is closed.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, NativeSocket socket);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  ConnectionTable& table() const { return *table_; }

  // The connection's thread: what it does now, and when it ends unless it
  // says something else first (NO_DEADLINE: never). Idle and receiving also
  // tell when the connection last made progress (`progressed`, a tick of the
  // same clock; HTTP/1: a head's first byte or body bytes came, or a reply
  // was written; HTTP/2: input came), by which the one closed to make room at
  // the cap is chosen (see Activity), whatever its deadline; busy keeps the
  // last one told. A deadline earlier than the accept loop's wake-up time
  // wakes the loop.
  void idle_until(Tick deadline, Tick progressed) { watch(deadline, Activity::Idle, progressed); }
  void receiving_until(Tick deadline, Tick progressed) { watch(deadline, Activity::Receiving, progressed); }
  void busy_until(Tick deadline) { watch(deadline, Activity::Busy); }

  // By default an expired or reclaimed connection is shut down at the socket
  // (interrupt_socket), which ends whatever operation it waits for.
  // `expire` replaces that: it is called on the accept loop's thread with the
  // table's lock held (it may only post work), with `reclaimed` true when the
  // connection is closed to make room (it is then out of the table) and false
  // when its deadline passed (its deadline is then cleared until it sets a new
  // one). Set once, before the connection's first deadline.
  void on_expiry(std::function<void(bool reclaimed)> expire);

  // Leaves the table; idempotent. The connection's thread.
  void leave();

 private:
  friend class ConnectionTable;
  // The deadline and the Activity in one word, so that the accept loop reads
  // both at once.
  static std::uint64_t watch_word(Tick deadline, Activity activity) {
    return (deadline << 2) | static_cast<std::uint64_t>(activity);
  }
  static Tick deadline_of(std::uint64_t word) { return word >> 2; }
  static Activity activity_of(std::uint64_t word) { return static_cast<Activity>(word & 3); }
  inline void watch(Tick deadline, Activity activity);
  void watch(Tick deadline, Activity activity, Tick progressed) {
    watch(deadline, activity);
    progressed_.store(progressed, std::memory_order_relaxed);
  }

  std::shared_ptr<ConnectionTable> table_;
  std::atomic<std::uint64_t> watch_{watch_word(NO_DEADLINE, Activity::Busy)};
  // When the connection last made progress. Read only by admit, which needs
  // no order with the word: a choice made on a value a moment old is as good.
  std::atomic<Tick> progressed_{0};
  NativeSocket socket_;
  std::function<void(bool)> expire_;
  ConnectionSlot* prev_ = nullptr;
  ConnectionSlot* next_ = nullptr;
  bool linked_ = false;
};

class ConnectionTable {
 public:
  // The accept loop's wake-up: called (from any thread, possibly with the
  // table's lock held) when a deadline comes before the time the loop sleeps
  // until. Must not block; may be called after the loop ended.
  using Wake = std::function<void()>;

  explicit ConnectionTable(const ServerOptions& options);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const ServerOptions& options() const { return options_; }

  // How late a deadline may be acted on: an eighth of the shortest timeout,
  // between 5 ms and 250 ms. Sweeps gather the deadlines within it.
  std::chrono::milliseconds sweep_interval() const { return interval_; }

  // Sets the accept loop's wake-up; once, before the first connection is
  // admitted. Without one (a fuzz target) nothing sleeps on the deadlines.
  void set_wake(Wake wake) { wake_ = std::move(wake); }

  // Registers `slot`, idle until `idle_deadline` (the idle timeout from
  // TickClock::after), its progress made `now` (the same clock). At the cap
  // a connection is closed to make room (see Activity; of equal progress the
  // one admitted first); false when every connection is busy (the caller
  // closes the new connection unread).
  bool admit(ConnectionSlot& slot, Tick idle_deadline, Tick now);

  // What a sweep found: when the next sweep is due (NO_DEADLINE: not before
  // a connection sets a deadline, which wakes the loop), and whether
  // MANY_CLOSED or more connections closed since the most were open at once,
  // told at most once per MANY_CLOSED_PERIOD_MS (the accept loop then gives
  // the freed heap memory back, so that a burst of connections does not
  // leave the service large).
  struct Swept {
    Tick next;
    bool many_closed;
  };

  // Expires every connection whose deadline is `now` or earlier (the clock
  // read rounded down); times never go backwards.
  Swept sweep(Tick now);

  // When the accept loop sleeps until: what the last sweep returned, or
  // earlier when a deadline set since asked for it.
  Tick wake_at() const { return wake_time(covered_.load(std::memory_order_seq_cst)); }

  static constexpr std::size_t MANY_CLOSED = 64;
  static constexpr Tick MANY_CLOSED_PERIOD_MS = 1000;

  std::size_t size() const;

 private:
  friend class ConnectionSlot;
  // Any thread: makes sure the loop is awake by `deadline` plus the slack,
  // waking it when it sleeps until later (wake_earlier, out of line: rare).
  void wake_for(Tick deadline) {
    if (deadline < covered_.load(std::memory_order_seq_cst)) wake_earlier(deadline);
  }
  void wake_earlier(Tick deadline);
  // The loop's wake-up time for the deadlines it covers (see covered_).
  Tick wake_time(Tick covered) const {
    return covered == NO_DEADLINE ? NO_DEADLINE : covered + static_cast<Tick>(interval_.count());
  }
  void leave(ConnectionSlot& slot);
  void link(ConnectionSlot& slot);
  void unlink(ConnectionSlot& slot);
  // With the lock held: tells `slot` that it expired or was reclaimed.
  static void expire(ConnectionSlot& slot, bool reclaimed);

  const ServerOptions options_;
  const std::chrono::milliseconds interval_;
  Wake wake_;
  // The loop's wake-up time less the slack (NO_DEADLINE: none), so that a
  // deadline set is compared with it as it is: an earlier one wakes the loop.
  // Every wake-up time is at least the slack (a deadline plus it, or a
  // MANY_CLOSED_PERIOD_MS after a tick). A sweep sets NO_DEADLINE before it
  // reads the slots, so a deadline set during the sweep wakes the loop unless
  // the sweep saw it; both sides use sequentially consistent order for that.
  std::atomic<Tick> covered_{NO_DEADLINE};
  mutable std::mutex mutex_;
  ConnectionSlot* head_ = nullptr;
  std::size_t count_ = 0;
  std::size_t high_water_ = 0;  // the most connections since many_closed was last told
  Tick told_at_ = 0;            // when it was
  bool tell_asked_ = false;     // a leave woke the loop to tell it
};

inline void ConnectionSlot::watch(Tick deadline, Activity activity) {
  watch_.store(watch_word(deadline, activity), std::memory_order_seq_cst);
  table_->wake_for(deadline);
}

}  // namespace orvani::hub
