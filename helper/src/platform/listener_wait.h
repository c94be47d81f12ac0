#pragma once
// The accept loop's one wait: until a listening socket has a connection to
// accept, another thread wakes the waiter, or a time-out passes. Nothing is
// polled: a wait with no time-out costs no wakeup until one of the two
// happens.
//
// Threads: wait() on one thread at a time (the accept loop's); wake() from
// any thread, also while nobody waits (the next wait then returns at once)
// and after the listener was closed. Lifetime: the listener must stay open
// while wait() may be called; the object may outlive it (connections keep a
// reference to wake the loop and may still call wake() after it ended).

#include <memory>

#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/unique_handle.h"

namespace orvani {

class ListenerWait {
 public:
  enum class Woken {
    Acceptable,  // the listener has a connection (or an error) to take: accept without waiting
    Signalled,   // wake() was called since the last wait
    TimedOut,
  };
  static constexpr int FOREVER = -1;

  // Watches `listener` (non-blocking). On Windows the listener is associated
  // with an event for FD_ACCEPT, which sockets accepted from it inherit:
  // accept_pending clears that again. The OS error of the failed step.
  static OsResult<std::shared_ptr<ListenerWait>> open(NativeSocket listener);

  ListenerWait(const ListenerWait&) = delete;
  ListenerWait& operator=(const ListenerWait&) = delete;
  ~ListenerWait();

  // Waits up to `timeout_ms` (FOREVER: no bound). A wait interrupted by a
  // signal returns Signalled. Acceptable takes precedence when both happened;
  // the wake not reported then may make the next wait return Signalled at
  // once (a spurious wake: the caller rechecks what it waits for).
  OsResult<Woken> wait(int timeout_ms);

  // Makes the current or next wait return. Errors are ignored (a wake that
  // cannot be signalled leaves the loop to its next deadline).
  void wake() const;

 private:
  ListenerWait(NativeSocket listener, UniqueHandle wake, UniqueHandle accept_event)
      : listener_(listener), wake_(std::move(wake)), accept_event_(std::move(accept_event)) {}

  NativeSocket listener_;
  UniqueHandle wake_;          // POSIX: an eventfd; Windows: an auto-reset event
  UniqueHandle accept_event_;  // Windows: the listener's FD_ACCEPT event; POSIX: none
};

}  // namespace orvani
