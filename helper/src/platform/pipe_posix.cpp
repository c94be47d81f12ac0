#include <unistd.h>

#include <cerrno>

#include "platform/pipe.h"

namespace orvani {

ReadResult PipeReader::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_.get()), into.data(), into.size());
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno == EINTR) continue;
    return {0, static_cast<std::uint32_t>(errno)};
  }
}

}  // namespace orvani
