#pragma once
// What a connection does, told to its slot in the connection table: the one
// caller of the slot's setters. A session says what it is doing, in the
// terms below; this turns it into the slot's activity, deadline and time of
// progress, with the limits of the server's options. Every call reads the
// clock once: a deadline counts from the time rounded up (TickClock::after),
// and that time is also the progress told.
//
// Threads: the connection's (one handler at a time). Lifetime: the slot and
// the state must outlive it (the connection owns both, see Connection).

#include "hub/http/connection/connection_table.h"
#include "hub/http/connection/server_state.h"
#include "hub/http/connection/tick_clock.h"

namespace orvani::hub {

class Deadlines {
 public:
  Deadlines(ConnectionSlot& slot, ServerState& state) : slot_(&slot), state_(&state) {}

  // Registers the connection with the table, idle for idle_timeout from now.
  // False when the table is full of busy connections: the caller closes the
  // connection unread.
  bool admit();

  // A request is being received (its first byte came, or its head or body
  // made progress): until request_timeout from now, and it may be closed to
  // make room at the cap.
  void receiving();
  // The head is in (HTTP/1): busy for request_timeout while its route
  // decides and the body it wants is read.
  void routed();
  // A request read whole is answered at once, with no wait (HTTP/1): busy,
  // so that it is not closed to make room, and the deadline told last is
  // kept while it is still ahead: as nothing waits meanwhile, none passes,
  // and the accept loop is not woken to bring its wake-up forward. One that
  // has passed is replaced by request_timeout from `read`, the clock's time
  // (TickClock::now()) when the request was read, rounded up.
  void serving(Tick read);
  // Route work runs: busy with no deadline, as a process call or a file read
  // takes as long as it takes.
  void working();
  // A reply waits for the socket to take more: busy until request_timeout
  // from now. Told at the first wait and at each step of progress after it.
  // The deadline set.
  Tick writing();
  // Nothing in progress since `progressed` (a TickClock::now() tick: HTTP/1's
  // last reply, HTTP/2's last frame): idle until idle_timeout after it, the
  // tick rounded up, for both protocols alike.
  void idle(Tick progressed);
  // The connection has ended and still has output to write: idle for
  // closing_grace from now, its last progress `progressed`.
  void closing(Tick progressed);
  // HTTP/2 with streams open: until `deadline` (the earliest a stream
  // stalls; NO_DEADLINE: none), busy while a stream is, else receiving, its
  // last input `progressed`.
  void streams(Tick deadline, bool busy, Tick progressed);

  // The deadline told last.
  Tick told() const { return told_; }
  // Whether what was told last is idle() (or closing()) and has passed at
  // `now`: a connection's expiry may have been posted before it told
  // something else.
  bool idle_passed(Tick now) const { return told_activity_ == Activity::Idle && told_ <= now; }
  // Tells again what was told last: for an expiry that came for an earlier
  // deadline (the table clears the deadline it expires).
  void again();

 private:
  Tick from_now(std::chrono::milliseconds timeout, Tick& now) const {
    now = state_->clock.after({});
    return now + static_cast<Tick>(timeout.count());
  }

  void tell(Tick deadline, Activity activity, Tick progressed);

  ConnectionSlot* slot_;
  ServerState* state_;
  Tick told_ = NO_DEADLINE;
  Activity told_activity_ = Activity::Idle;
  Tick told_progress_ = 0;
};

// Defined here: a connection tells its slot something two or three times per
// request, and each call is a few stores.

inline bool Deadlines::admit() {
  Tick now;
  told_ = from_now(state_->options().idle_timeout, now);
  told_activity_ = Activity::Idle;
  told_progress_ = now;
  return state_->table.admit(*slot_, told_, now);
}

inline void Deadlines::tell(Tick deadline, Activity activity, Tick progressed) {
  told_ = deadline;
  told_activity_ = activity;
  told_progress_ = progressed;
  switch (activity) {
    case Activity::Idle:
      slot_->idle_until(deadline, progressed);
      break;
    case Activity::Receiving:
      slot_->receiving_until(deadline, progressed);
      break;
    case Activity::Busy:
      slot_->busy_until(deadline);
      break;
  }
}

inline void Deadlines::receiving() {
  Tick now;
  const Tick deadline = from_now(state_->options().request_timeout, now);
  tell(deadline, Activity::Receiving, now);
}

inline void Deadlines::routed() {
  Tick now;
  const Tick deadline = from_now(state_->options().request_timeout, now);
  tell(deadline, Activity::Busy, now);
}

inline void Deadlines::serving(Tick read) {
  const Tick now = read + 1;  // rounded up, as from_now
  const Tick fresh = now + static_cast<Tick>(state_->options().request_timeout.count());
  tell(told_ > now ? told_ : fresh, Activity::Busy, told_progress_);
}

inline void Deadlines::working() { tell(NO_DEADLINE, Activity::Busy, told_progress_); }

inline Tick Deadlines::writing() {
  Tick now;
  const Tick deadline = from_now(state_->options().request_timeout, now);
  tell(deadline, Activity::Busy, now);
  return deadline;
}

inline void Deadlines::idle(Tick progressed) {
  tell(progressed + 1 + static_cast<Tick>(state_->options().idle_timeout.count()), Activity::Idle, progressed);
}

inline void Deadlines::closing(Tick progressed) {
  Tick now;
  const Tick deadline = from_now(state_->options().closing_grace, now);
  tell(deadline, Activity::Idle, progressed);
}

inline void Deadlines::streams(Tick deadline, bool busy, Tick progressed) {
  tell(deadline, busy ? Activity::Busy : Activity::Receiving, progressed);
}

inline void Deadlines::again() { tell(told_, told_activity_, told_progress_); }

}  // namespace orvani::hub
