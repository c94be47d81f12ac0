#pragma once
// Every open connection of the server, for the connection cap and the
// timeouts. Each connection keeps in its slot when it expires and whether it
// is idle (no request in progress, so it may be closed to make room); the
// accept loop admits new connections and sweeps the table for expired ones.
// No connection holds a timer of its own: a deadline costs one atomic store.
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

#include "platform/socket.h"
#include "service/hub/http/server_options.h"

namespace orvani::hub {

class ConnectionTable;

// Milliseconds on the table's clock.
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
  void idle_until(Tick deadline) { watch_.store((deadline << 2) | IDLE, std::memory_order_relaxed); }
  void receiving_until(Tick deadline) { watch_.store((deadline << 2) | RECEIVING, std::memory_order_relaxed); }
  void busy_until(Tick deadline) { watch_.store((deadline << 2) | BUSY, std::memory_order_relaxed); }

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
  explicit ConnectionTable(const ServerOptions& options);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  const ServerOptions& options() const { return options_; }

  // How often sweep should run: an eighth of the shortest timeout, between
  // 5 ms and 250 ms.
  std::chrono::milliseconds sweep_interval() const { return interval_; }

  // The table's clock: milliseconds since it was made, as of the last sweep.
  Tick now() const { return now_.load(std::memory_order_relaxed); }

  // The deadline `timeout` from now. The clock advances with each sweep, so
  // a sweep interval is added: a deadline is never early, and at most two
  // intervals late.
  Tick after(std::chrono::milliseconds timeout) const {
    return now_.load(std::memory_order_relaxed) + static_cast<Tick>(timeout.count() + interval_.count());
  }

  // Registers `slot`, idle until the idle timeout. At the cap a connection is
  // closed to make room (see ConnectionSlot::idle_until); false when every
  // connection is busy (the caller closes the new connection unread).
  bool admit(ConnectionSlot& slot);

  // Advances the clock and expires every connection whose deadline passed.
  // After many connections have closed (RELEASE_AFTER_CLOSED since the last
  // time, at most once a second) it gives the freed heap memory back to the
  // system, so that a burst of connections does not leave the service large.
  void sweep();

  static constexpr std::size_t RELEASE_AFTER_CLOSED = 64;

  std::size_t size() const;

 private:
  friend class ConnectionSlot;
  void leave(ConnectionSlot& slot);
  void link(ConnectionSlot& slot);
  void unlink(ConnectionSlot& slot);
  // With the lock held: tells `slot` that it expired or was reclaimed.
  static void expire(ConnectionSlot& slot, bool reclaimed);

  const ServerOptions options_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<Tick> now_{0};
  mutable std::mutex mutex_;
  ConnectionSlot* head_ = nullptr;
  std::size_t count_ = 0;
  std::size_t high_water_ = 0;  // the most connections since memory was last released
  Tick released_at_ = 0;
};

}  // namespace orvani::hub
