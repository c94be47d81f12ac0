/*
 * Turns what a connection is doing into a deadline, an activity and a time of progress for its
 * slot. Changes after admit() pass through tell(), which records the three values before it calls
 * the slot's setter; again() replays that record, and working() takes its progress time from it.
 */
#include "hub/http/connection/deadlines.h"

namespace orvani::hub {

bool Deadlines::admit() {
  Tick now;
  told_ = from_now(state_->options().idle_timeout, now);
  told_activity_ = Activity::Idle;
  told_progress_ = now;
  return state_->table.admit(*slot_, told_, now);
}

void Deadlines::tell(Tick deadline, Activity activity, Tick progressed) {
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
    // The setter takes no progress time here, so a busy step's progress is kept in told_progress_
    // alone.
    case Activity::Busy:
      slot_->busy_until(deadline);
      break;
  }
}

void Deadlines::receiving() {
  Tick now;
  const Tick deadline = from_now(state_->options().request_timeout, now);
  tell(deadline, Activity::Receiving, now);
}

void Deadlines::routed() {
  Tick now;
  const Tick deadline = from_now(state_->options().request_timeout, now);
  tell(deadline, Activity::Busy, now);
}

void Deadlines::working() { tell(NO_DEADLINE, Activity::Busy, told_progress_); }

Tick Deadlines::writing() {
  Tick now;
  const Tick deadline = from_now(state_->options().request_timeout, now);
  tell(deadline, Activity::Busy, now);
  return deadline;
}

void Deadlines::idle() {
  Tick now;
  const Tick deadline = from_now(state_->options().idle_timeout, now);
  tell(deadline, Activity::Idle, now);
}

// The grace counts from now, but the progress stays the caller's: ending must not make the
// connection look more recently active when one is chosen to make room.
void Deadlines::closing(Tick progressed) {
  Tick now;
  const Tick deadline = from_now(state_->options().closing_grace, now);
  tell(deadline, Activity::Idle, progressed);
}

void Deadlines::streams(Tick deadline, bool busy, Tick progressed) {
  tell(deadline, busy ? Activity::Busy : Activity::Receiving, progressed);
}

void Deadlines::again() { tell(told_, told_activity_, told_progress_); }

}  // namespace orvani::hub
