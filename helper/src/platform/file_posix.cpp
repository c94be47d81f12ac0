#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"

namespace orvani {

std::variant<LockedFile, OsError> LockedFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return OsError{EINVAL};
  const std::string text(path);
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError{static_cast<std::uint32_t>(errno)};
  return LockedFile(UniqueHandle(fd));
}

ReadResult LockedFile::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_.get()), into.data(), into.size());
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno == EINTR) continue;
    if (errno == EPIPE) return {0, 0};
    return {0, static_cast<std::uint32_t>(errno)};
  }
}

std::variant<std::string, OsError> LockedFile::final_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(handle_.get());
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return OsError{static_cast<std::uint32_t>(errno)};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orvani
