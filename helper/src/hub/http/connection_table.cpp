#include "hub/http/connection_table.h"

#include <algorithm>

#include "platform/memory.h"

namespace orvani::hub {

namespace {

Tick deadline_of(std::uint64_t watch) { return watch >> 2; }
std::uint64_t kind_of(std::uint64_t watch) { return watch & 3; }

}  // namespace

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionTable> table, NativeSocket socket)
    : table_(std::move(table)), socket_(socket) {}

ConnectionSlot::~ConnectionSlot() { leave(); }

void ConnectionSlot::on_expiry(std::function<void(bool)> expire) {
  std::lock_guard lock(table_->mutex_);
  expire_ = std::move(expire);
}

void ConnectionSlot::leave() { table_->leave(*this); }

ConnectionTable::ConnectionTable(const ServerOptions& options)
    : options_(options),
      interval_(std::clamp(std::min(options.idle_timeout, options.request_timeout) / 8,
                           std::chrono::milliseconds(5), std::chrono::milliseconds(250))),
      start_(std::chrono::steady_clock::now()) {}

void ConnectionTable::link(ConnectionSlot& slot) {
  slot.prev_ = nullptr;
  slot.next_ = head_;
  if (head_) head_->prev_ = &slot;
  head_ = &slot;
  slot.linked_ = true;
  ++count_;
}

void ConnectionTable::unlink(ConnectionSlot& slot) {
  if (!slot.linked_) return;
  if (slot.prev_) slot.prev_->next_ = slot.next_;
  else head_ = slot.next_;
  if (slot.next_) slot.next_->prev_ = slot.prev_;
  slot.prev_ = slot.next_ = nullptr;
  slot.linked_ = false;
  --count_;
}

void ConnectionTable::expire(ConnectionSlot& slot, bool reclaimed) {
  if (slot.expire_) {
    slot.expire_(reclaimed);
  } else {
    interrupt_socket(slot.socket_);
  }
}

bool ConnectionTable::admit(ConnectionSlot& slot) {
  // On the loop's own thread, which sweeps once it has accepted what is
  // pending: no wake needed.
  slot.watch_.store((after(options_.idle_timeout) << 2) | ConnectionSlot::IDLE, std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  if (count_ >= options_.max_connections) {
    // The first idle connection to end, else the first one receiving a request.
    ConnectionSlot* oldest = nullptr;
    std::uint64_t oldest_kind = ConnectionSlot::BUSY;
    Tick oldest_deadline = NO_DEADLINE;
    for (ConnectionSlot* s = head_; s; s = s->next_) {
      const std::uint64_t watch = s->watch_.load(std::memory_order_relaxed);
      const std::uint64_t kind = kind_of(watch);
      if (kind == ConnectionSlot::BUSY || kind < oldest_kind) continue;
      if (kind > oldest_kind || deadline_of(watch) <= oldest_deadline) {
        oldest = s;
        oldest_kind = kind;
        oldest_deadline = deadline_of(watch);
      }
    }
    if (!oldest) return false;
    unlink(*oldest);
    expire(*oldest, true);
  }
  link(slot);
  high_water_ = std::max(high_water_, count_);
  return true;
}

Tick ConnectionTable::sweep_at(Tick now) {
  // From here on a deadline set anywhere wakes the loop, unless this sweep
  // reads it below.
  wake_at_.store(NO_DEADLINE, std::memory_order_seq_cst);
  const Tick slack = static_cast<Tick>(interval_.count());
  Tick next = NO_DEADLINE;
  bool release = false;
  std::unique_lock lock(mutex_);
  if (high_water_ >= count_ + RELEASE_AFTER_CLOSED) {
    if (now >= released_at_ + RELEASE_PERIOD_MS) {
      release = true;
      high_water_ = count_;
      released_at_ = now;
      release_asked_ = false;
    } else {
      next = released_at_ + RELEASE_PERIOD_MS;
    }
  }
  for (ConnectionSlot* s = head_; s;) {
    ConnectionSlot* const following = s->next_;
    const std::uint64_t watch = s->watch_.load(std::memory_order_seq_cst);
    if (deadline_of(watch) <= now) {
      if (s->expire_) {
        // Cleared unless the connection sets a new deadline meanwhile.
        std::uint64_t expected = watch;
        if (!s->watch_.compare_exchange_strong(expected, (NO_DEADLINE << 2) | ConnectionSlot::BUSY,
                                               std::memory_order_seq_cst)) {
          next = std::min(next, deadline_of(expected) + slack);
        }
      } else {
        unlink(*s);  // its socket is shut down: nothing more to watch
      }
      expire(*s, false);
    } else {
      next = std::min(next, deadline_of(watch) + slack);
    }
    s = following;
  }
  lock.unlock();
  if (release) release_free_memory();
  // Lowered to `next` unless a connection already asked for earlier.
  Tick current = NO_DEADLINE;
  while (next < current && !wake_at_.compare_exchange_weak(current, next, std::memory_order_seq_cst)) {
  }
  return std::min(current, next);
}

void ConnectionTable::leave(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  unlink(slot);
  if (!release_asked_ && high_water_ >= count_ + RELEASE_AFTER_CLOSED) {
    // Memory is released by a sweep; the last connections of a burst may
    // close while the loop sleeps with nothing else to wake it for.
    release_asked_ = true;
    wake_by(std::max(now(), released_at_ + RELEASE_PERIOD_MS));
  }
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace orvani::hub
