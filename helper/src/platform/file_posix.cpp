#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/read_posix.h"

namespace orvani {

OsResult<LockedFile> LockedFile::open(std::string_view path) {
  // ::open would stop at the NUL, so "a\0b" would open "a".
  if (path.find('\0') != std::string_view::npos) return OsError{EINVAL};
  const std::string text(path);
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OsError{static_cast<std::uint32_t>(errno)};
  // Owned from here on: the early returns below need no close of their own.
  LockedFile file{UniqueHandle(fd)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  if (!S_ISREG(info.st_mode)) return OsError{EINVAL};  // a FIFO, device or directory
  // The flag was needed for the open alone; the other status flags are kept.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  return file;
}

OsResult<std::size_t> LockedFile::read(std::span<std::byte> into) {
  const ssize_t got = read_uninterrupted(static_cast<int>(handle_.get()), into.data(), into.size());
  if (got >= 0) return static_cast<std::size_t>(got);
  if (errno == EPIPE) return std::size_t{0};
  return OsError{static_cast<std::uint32_t>(errno)};
}

OsResult<std::string> LockedFile::final_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(handle_.get());
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return OsError{static_cast<std::uint32_t>(errno)};
    // readlink cuts a long target without an error, so a full buffer may be incomplete: a path of
    // exactly 256 bytes takes a second round with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

OsResult<std::string> absolute_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.empty()) return OsError{static_cast<std::uint32_t>(path.empty() ? ENOENT : EINVAL)};
  std::string joined;
  if (!path.starts_with('/')) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return OsError{static_cast<std::uint32_t>(errno)};
    joined = cwd.get();
    joined += '/';
  }
  joined += path;
  // With "/srv/app" as current directory, "../x//./y" leaves srv, x, y and gives "/srv/x/y". The
  // views point into `joined`, which must not change from here on.
  std::vector<std::string_view> names;
  const std::string_view text(joined);
  std::size_t start = 0;
  // Runs one past the end so that the last name is taken without a closing slash.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') continue;
    const std::string_view name = text.substr(start, i - start);
    start = i + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At the root ".." has nothing to drop: "/.." gives "/".
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string full;
  for (const std::string_view name : names) {
    full += '/';
    full += name;
  }
  return full.empty() ? std::string("/") : full;
}

OsResult<std::string> folder_final_path(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return OsError{EINVAL};
  const std::string text(folder);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return OsError{static_cast<std::uint32_t>(errno)};
  struct stat info {};
  if (::stat(real.get(), &info) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  if (!S_ISDIR(info.st_mode)) return OsError{ENOTDIR};
  return std::string(real.get());
}

OsResult<std::string> own_folder_final_path() {
  std::unique_ptr<char, decltype(&std::free)> image(::realpath("/proc/self/exe", nullptr), &std::free);
  if (!image) return OsError{static_cast<std::uint32_t>(errno)};
  std::string path(image.get());
  const std::size_t slash = path.find_last_of('/');
  // "/opt/x/app" becomes "/opt/x"; "/app" keeps its slash and becomes "/", not an empty path.
  path.resize(slash == 0 ? 1 : slash);
  return folder_final_path(path);
}

}  // namespace orvani
