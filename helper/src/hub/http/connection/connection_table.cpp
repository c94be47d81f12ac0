#include "hub/http/connection/connection_table.h"

#include <algorithm>

namespace orvani::hub {
namespace {

// The most slack a sweep gives: below MANY_CLOSED_PERIOD_MS, so that every
// wake-up time is at least the slack (see ConnectionTable::covered_).
constexpr std::chrono::milliseconds MOST_SLACK{250};
static_assert(MOST_SLACK.count() <= static_cast<long long>(ConnectionTable::MANY_CLOSED_PERIOD_MS));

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
                           std::chrono::milliseconds(5), MOST_SLACK)) {}

void ConnectionTable::wake_earlier(Tick deadline) {
  Tick current = covered_.load(std::memory_order_seq_cst);
  while (deadline < current) {
    if (covered_.compare_exchange_weak(current, deadline, std::memory_order_seq_cst)) {
      if (wake_) wake_();
      return;
    }
  }
}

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

bool ConnectionTable::admit(ConnectionSlot& slot, Tick idle_deadline, Tick now) {
  // On the loop's own thread, which sweeps once it has accepted what is
  // pending: no wake needed.
  slot.progressed_.store(now, std::memory_order_relaxed);
  slot.watch_.store(ConnectionSlot::watch_word(idle_deadline, Activity::Idle), std::memory_order_seq_cst);
  std::lock_guard lock(mutex_);
  if (count_ >= options_.max_connections) {
    // The idle or receiving one that made progress least recently; the list
    // runs from the newest admitted to the oldest, which wins a tie.
    ConnectionSlot* least = nullptr;
    Tick least_progressed = 0;
    for (ConnectionSlot* s = head_; s; s = s->next_) {
      if (ConnectionSlot::activity_of(s->watch_.load(std::memory_order_relaxed)) == Activity::Busy) continue;
      const Tick progressed = s->progressed_.load(std::memory_order_relaxed);
      if (!least || progressed <= least_progressed) {
        least = s;
        least_progressed = progressed;
      }
    }
    if (!least) return false;
    unlink(*least);
    expire(*least, true);
  }
  link(slot);
  high_water_ = std::max(high_water_, count_);
  return true;
}

ConnectionTable::Swept ConnectionTable::sweep(Tick now) {
  // From here on a deadline set anywhere wakes the loop, unless this sweep
  // reads it below.
  covered_.store(NO_DEADLINE, std::memory_order_seq_cst);
  const Tick slack = static_cast<Tick>(interval_.count());
  Tick next = NO_DEADLINE;
  bool many_closed = false;
  std::unique_lock lock(mutex_);
  if (high_water_ >= count_ + MANY_CLOSED) {
    if (now >= told_at_ + MANY_CLOSED_PERIOD_MS) {
      many_closed = true;
      high_water_ = count_;
      told_at_ = now;
      tell_asked_ = false;
    } else {
      next = told_at_ + MANY_CLOSED_PERIOD_MS;
    }
  }
  for (ConnectionSlot* s = head_; s;) {
    ConnectionSlot* const following = s->next_;
    const std::uint64_t word = s->watch_.load(std::memory_order_seq_cst);
    if (ConnectionSlot::deadline_of(word) <= now) {
      if (s->expire_) {
        // Cleared unless the connection sets a new deadline meanwhile.
        std::uint64_t expected = word;
        if (!s->watch_.compare_exchange_strong(expected, ConnectionSlot::watch_word(NO_DEADLINE, Activity::Busy),
                                               std::memory_order_seq_cst)) {
          next = std::min(next, ConnectionSlot::deadline_of(expected) + slack);
        }
      } else {
        unlink(*s);  // its socket is shut down: nothing more to watch
      }
      expire(*s, false);
    } else {
      next = std::min(next, ConnectionSlot::deadline_of(word) + slack);
    }
    s = following;
  }
  lock.unlock();
  // Lowered to `next` unless a connection already asked for earlier.
  const Tick covered = next == NO_DEADLINE ? NO_DEADLINE : next - slack;
  Tick current = NO_DEADLINE;
  while (covered < current && !covered_.compare_exchange_weak(current, covered, std::memory_order_seq_cst)) {
  }
  return {wake_time(std::min(current, covered)), many_closed};
}

void ConnectionTable::leave(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  unlink(slot);
  if (!tell_asked_ && high_water_ >= count_ + MANY_CLOSED) {
    // Told by a sweep; the last connections of a burst may close while the
    // loop sleeps with nothing else to wake it for. A time already passed
    // wakes it at once.
    tell_asked_ = true;
    wake_for(told_at_ + MANY_CLOSED_PERIOD_MS - static_cast<Tick>(interval_.count()));
  }
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace orvani::hub
