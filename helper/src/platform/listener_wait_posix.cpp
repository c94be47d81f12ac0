/*
 * Blocks the accept loop in one poll over the listener and an eventfd that other threads write to.
 * The eventfd's counter keeps a wake sent while nobody waits, until a later wait reads it.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/listener_wait.h"

namespace orvani {

OsResult<std::shared_ptr<ListenerWait>> ListenerWait::open(NativeSocket listener) {
  // Non-blocking, so neither the read in wait nor a write in wake can stall its thread.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return OsError{static_cast<std::uint32_t>(errno)};
  UniqueHandle owned(wake);
  return std::shared_ptr<ListenerWait>(new ListenerWait(listener, std::move(owned), UniqueHandle()));
}

ListenerWait::~ListenerWait() = default;

OsResult<ListenerWait::Woken> ListenerWait::wait(int timeout_ms) {
  pollfd entries[2] = {{listener_, POLLIN, 0}, {static_cast<int>(wake_.get()), POLLIN, 0}};
  const int ready = ::poll(entries, 2, timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return Woken::Signalled;
    return OsError{static_cast<std::uint32_t>(errno)};
  }
  // Drained even when the listener is ready too. Three earlier wakes leave the counter at 3; one
  // read sets it to 0, so they end one wait, not three.
  if (entries[1].revents != 0) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(static_cast<int>(wake_.get()), &count, sizeof count);  // resets it
  }
  if (entries[0].revents != 0) return Woken::Acceptable;
  return entries[1].revents != 0 ? Woken::Signalled : Woken::TimedOut;
}

void ListenerWait::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(wake_.get()), &one, sizeof one);
}

}  // namespace orvani
