#pragma once
// The accept loop's one wait: until a listening socket has a connection to
// accept, another thread wakes the waiter, or a time-out passes. Nothing is
// polled: a wait with no time-out costs no wakeup until one of the two
// happens.
//
// The wait is level-triggered: it asks the socket's state each time, never a
// record of notifications, so a connection that is pending when a wait begins
// or arrives during it ends that wait, however often earlier waits reported it
// and whatever the platform merged, dropped or raised early.
//
// Threads: wait() on one thread at a time (the accept loop's); wake() from
// any thread, also while nobody waits (the next wait then returns at once)
// and after the listener was closed. Lifetime: the listener must stay open
// while wait() may be called; the object may outlive it (connections keep a
// reference to wake the loop and may still call wake() after it ended).

#include <atomic>
#include <memory>
#include <optional>

#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/unique_handle.h"

namespace orvani {

class ListenerWait {
 public:
  enum class Woken {
    Acceptable,  // the listener has a connection to take: accept until would-block
    Signalled,   // wake() was called since the last wait returned
    TimedOut,
  };
  static constexpr int FOREVER = -1;

  // Watches `listener` (non-blocking), leaving it as it is: no event
  // association on Windows. The wake-up it makes (Windows: a UDP socket
  // connected to itself, inherited by no child process) is its own. The OS
  // error of the failed step.
  static OsResult<std::shared_ptr<ListenerWait>> open(NativeSocket listener);

  ListenerWait(const ListenerWait&) = delete;
  ListenerWait& operator=(const ListenerWait&) = delete;
  ~ListenerWait();

  // Waits up to `timeout_ms` (FOREVER: no bound); 0 only looks.
  // Acceptable: a connection is pending now (rarely spurious: the accept then
  // finds nothing, and the next wait looks again); it takes precedence over a
  // wake. Signalled may be spurious too, and a wait interrupted by a signal
  // (POSIX) returns it. A return of any kind takes the wakes that came before
  // it: the caller rechecks what it waits for after every wait. An error: the
  // wait failed, or the listener reports an error or hang-up without a
  // connection to take; it persists, so the caller pauses before it waits
  // again.
  OsResult<Woken> wait(int timeout_ms);

  // Makes the current or next wait return. Wakes that come before the wait
  // takes them merge into one. Errors are ignored (a wake that cannot be
  // signalled leaves the loop to its next deadline).
  void wake() const;

 private:
  explicit ListenerWait(NativeSocket listener) : listener_(listener) {}

  NativeSocket listener_;
  // What wake() makes readable and wait() watches beside the listener.
  // POSIX: an eventfd, whose counter merges the wakes. Windows: a UDP socket
  // connected to itself (WSAPoll waits on sockets only); wake_sent_ is set
  // from the wake that sends a datagram until the wait that reads it, so
  // that at most one is ever in flight.
  UniqueHandle wake_handle_;
  std::optional<OwnedSocket> wake_socket_;
  mutable std::atomic<bool> wake_sent_{false};
};

}  // namespace orvani
