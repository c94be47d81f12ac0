/*
 * Reads a child's error output with blocking reads, retrying one that a signal interrupts so that
 * callers never see EINTR.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/pipe.h"

namespace orvani {

OsResult<std::size_t> PipeReader::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_.get()), into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return OsError{static_cast<std::uint32_t>(errno)};
  }
}

}  // namespace orvani
