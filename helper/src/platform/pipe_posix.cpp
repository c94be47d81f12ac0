#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/pipe.h"
#include "platform/read_posix.h"

namespace orvani {

OsResult<ChildPipe> make_child_pipe(std::uint32_t size) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  UniqueHandle read_end(ends[0]);
  UniqueHandle write_end(ends[1]);
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size));  // a smaller pipe is fine too
  // The reader waits for the pipe and this counter at once; a wake-up is never
  // a signal or a close, so no descriptor is touched by two threads.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return OsError{static_cast<std::uint32_t>(errno)};
  return ChildPipe{PipeReader(std::move(read_end), UniqueHandle(wake), UniqueHandle()), std::move(write_end)};
}

OsResult<PipeReader::Read> PipeReader::read(std::span<std::byte> into, std::optional<std::chrono::milliseconds> limit) {
  const int pipe = static_cast<int>(pipe_.get());
  const int wake = static_cast<int>(wake_.get());
  pollfd ready[] = {{pipe, POLLIN, 0}, {wake, POLLIN, 0}};
  const int timeout = limit ? static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit->count(), 0, INT_MAX)) : -1;
  const int count = ::poll(ready, 2, timeout);
  if (count < 0 && errno != EINTR) return OsError{static_cast<std::uint32_t>(errno)};
  // Data (or the end: POLLHUP) goes before a wake-up.
  if (count > 0 && ready[0].revents != 0) {
    const ssize_t got = read_uninterrupted(pipe, into.data(), into.size());
    if (got > 0) return Read{Outcome::Data, static_cast<std::size_t>(got)};
    if (got == 0) return Read{Outcome::End, 0};
    return OsError{static_cast<std::uint32_t>(errno)};
  }
  if (count > 0 && ready[1].revents != 0) {
    eventfd_t value = 0;
    ::eventfd_read(wake, &value);  // consumed; fails only when another call took it first
  }
  return Read{Outcome::Interrupted, 0};
}

void PipeReader::wake() const {
  if (wake_) ::eventfd_write(static_cast<int>(wake_.get()), 1);
}

}  // namespace orvani
