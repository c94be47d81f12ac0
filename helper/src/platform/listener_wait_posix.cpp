#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/listener_wait.h"

namespace orvani {
namespace {

// Why a listener polls as broken (error or hang-up, nothing to accept).
OsError listener_error(int listener, short revents) {
  if (revents & POLLNVAL) return OsError{EBADF};
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(listener, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
    return OsError{static_cast<std::uint32_t>(error)};
  }
  return OsError{EINVAL};  // what accept says on a listener shut down
}

}  // namespace

OsResult<std::shared_ptr<ListenerWait>> ListenerWait::open(NativeSocket listener) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return OsError{static_cast<std::uint32_t>(errno)};
  UniqueHandle owned(wake);
  std::shared_ptr<ListenerWait> wait(new ListenerWait(listener));
  wait->wake_handle_ = std::move(owned);
  return wait;
}

ListenerWait::~ListenerWait() = default;

OsResult<ListenerWait::Woken> ListenerWait::wait(int timeout_ms) {
  pollfd entries[2] = {{listener_, POLLIN, 0}, {static_cast<int>(wake_handle_.get()), POLLIN, 0}};
  const int ready = ::poll(entries, 2, timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return Woken::Signalled;
    return OsError{static_cast<std::uint32_t>(errno)};
  }
  if (entries[1].revents != 0) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(static_cast<int>(wake_handle_.get()), &count, sizeof count);  // resets it
  }
  // Error and hang-up bits come with or without a connection to take.
  if (entries[0].revents & POLLIN) return Woken::Acceptable;
  if (entries[0].revents != 0) return listener_error(listener_, entries[0].revents);
  return entries[1].revents != 0 ? Woken::Signalled : Woken::TimedOut;
}

void ListenerWait::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(wake_handle_.get()), &one, sizeof one);
}

}  // namespace orvani
