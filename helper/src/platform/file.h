#pragma once
// A program file held open for reading while it is checked and launched.
// Not thread-safe: one owner at a time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/unique_handle.h"

namespace orvani {

class LockedFile {
 public:
  // Opens `path` (UTF-8) for reading. On Windows others may read the file while
  // it is open but not write, rename or delete it, and the open fails with a
  // sharing violation if someone already holds it open for writing or deleting;
  // POSIX has no such lock. A relative path is resolved against the current
  // directory; a Windows path of 248 or more UTF-16 units is opened through its
  // extended-length form. A path containing a NUL never opens.
  static std::variant<LockedFile, OsError> open(std::string_view path);

  // Reads from the current position; a broken pipe counts as end of data.
  ReadResult read(std::span<std::byte> into);

  // The path of the open file as the system resolves it (links and junctions
  // followed), in a form that process creation accepts (on Windows the
  // extended-length "\\?\" form), UTF-8.
  std::variant<std::string, OsError> final_path() const;

 private:
  explicit LockedFile(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace orvani
