#pragma once
// Every open connection of the server, for the connection cap and the
// timeouts. Each connection keeps in its slot when it expires and whether it
// is idle (no request in progress, so it may be closed to make room); the
// accept loop admits new connections and sweeps the table for expired ones.
// No connection holds a timer of its own: a deadline costs one atomic store
// and one atomic load, and a wake of the accept loop only when it comes
// before the time the loop sleeps until.
//
// The loop sleeps until the earliest deadline plus the slack
// (sweep_interval), so that deadlines close together expire in one sweep, and
// without any bound while no deadline is set: a deadline is never acted on
// early, and at most the slack (and the thread's scheduling) late.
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
#include "hub/http/server_options.h"

namespace orvani::hub {

class ConnectionTable;

// Milliseconds on the table's clock (the steady clock, from the table's start).
using Tick = std::uint64_t;
inline constexpr Tick NO_DEADLINE = (~Tick{0}) >> 2;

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
  // says something else first (NO_DEADLINE: never). To make room for a new
  // connection at the cap, the idle connection that ends first is closed, or
  // when none is idle the one still receiving a request (its head, or a body
  // no route has yet) that ends first: neither has handed anything to a
  // route. A busy one is never closed for room.
  // A deadline earlier than the accept loop's wake-up time wakes the loop.
  void idle_until(Tick deadline) { watch(deadline, IDLE); }
  void receiving_until(Tick deadline) { watch(deadline, RECEIVING); }
  void busy_until(Tick deadline) { watch(deadline, BUSY); }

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
  static constexpr std::uint64_t BUSY = 0, RECEIVING = 1, IDLE = 2;
  inline void watch(Tick deadline, std::uint64_t kind);

  std::shared_ptr<ConnectionTable> table_;
  std::atomic<std::uint64_t> watch_{(NO_DEADLINE << 2) | BUSY};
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

  // The table's clock: whole milliseconds since it was made, read now
  // (rounded down).
  Tick now() const { return ticks_since_start(std::chrono::steady_clock::now()); }

  // The deadline `timeout` from now: from the clock rounded up, so that a
  // sweep, which reads it rounded down, never takes it as passed early.
  Tick after(std::chrono::milliseconds timeout) const {
    const auto elapsed = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    return static_cast<Tick>(elapsed.count() + timeout.count());
  }

  // Sets the accept loop's wake-up; once, before the first connection is
  // admitted. Without one (a fuzz target) nothing sleeps on the deadlines.
  void set_wake(Wake wake) { wake_ = std::move(wake); }

  // Registers `slot`, idle until the idle timeout. At the cap a connection is
  // closed to make room (see ConnectionSlot::idle_until); false when every
  // connection is busy (the caller closes the new connection unread).
  bool admit(ConnectionSlot& slot);

  // Expires every connection whose deadline passed by the clock read now,
  // and returns when the next sweep is due on the table's clock (NO_DEADLINE:
  // not before a connection sets a deadline, which wakes the loop). After
  // many connections have closed (RELEASE_AFTER_CLOSED since the last time,
  // at most once a second) it gives the freed heap memory back to the system,
  // so that a burst of connections does not leave the service large.
  Tick sweep() { return sweep_at(now()); }

  // sweep() at a given time on the table's clock, for tests; times never go
  // backwards.
  Tick sweep_at(Tick now);

  // When the accept loop sleeps until, on the table's clock: what the last
  // sweep returned, or earlier when a deadline set since asked for it.
  Tick wake_at() const { return wake_at_.load(std::memory_order_seq_cst); }

  static constexpr std::size_t RELEASE_AFTER_CLOSED = 64;
  static constexpr Tick RELEASE_PERIOD_MS = 1000;

  std::size_t size() const;

 private:
  friend class ConnectionSlot;
  Tick ticks_since_start(std::chrono::steady_clock::time_point at) const {
    return static_cast<Tick>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count());
  }
  // Any thread: makes sure the loop is awake by `due`, waking it when it
  // sleeps until later.
  void wake_by(Tick due);
  void leave(ConnectionSlot& slot);
  void link(ConnectionSlot& slot);
  void unlink(ConnectionSlot& slot);
  // With the lock held: tells `slot` that it expired or was reclaimed.
  static void expire(ConnectionSlot& slot, bool reclaimed);

  const ServerOptions options_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  Wake wake_;
  // The loop's wake-up time. A sweep sets NO_DEADLINE before it reads the
  // slots, so a deadline set during the sweep wakes the loop unless the sweep
  // saw it; both sides use sequentially consistent order for that.
  std::atomic<Tick> wake_at_{NO_DEADLINE};
  mutable std::mutex mutex_;
  ConnectionSlot* head_ = nullptr;
  std::size_t count_ = 0;
  std::size_t high_water_ = 0;  // the most connections since memory was last released
  Tick released_at_ = 0;
  bool release_asked_ = false;  // a sweep is due for releasing memory
};

inline void ConnectionSlot::watch(Tick deadline, std::uint64_t kind) {
  watch_.store((deadline << 2) | kind, std::memory_order_seq_cst);
  table_->wake_by(deadline + static_cast<Tick>(table_->interval_.count()));
}

inline void ConnectionTable::wake_by(Tick due) {
  Tick current = wake_at_.load(std::memory_order_seq_cst);
  while (due < current) {
    if (wake_at_.compare_exchange_weak(current, due, std::memory_order_seq_cst)) {
      if (wake_) wake_();
      return;
    }
  }
}

}  // namespace orvani::hub
