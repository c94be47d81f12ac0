#pragma once
// A program file held open for reading while it is checked and launched, and
// the path forms the check compares. LockedFile is not thread-safe (one owner
// at a time); the free functions are.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/unique_handle.h"

namespace orvani {

class LockedFile {
 public:
  // Opens `path` (UTF-8) for reading. On Windows others may read the file while
  // it is open but not write, rename or delete it, and the open fails with a
  // sharing violation if someone already holds it open for writing or deleting;
  // POSIX has no such lock. A relative path is resolved against the current
  // directory; a Windows path of 248 or more UTF-16 units is opened through its
  // extended-length form. A path containing a NUL never opens. Only a file on
  // disk opens: a pipe, device or directory fails without being read from
  // (and a POSIX FIFO without waiting for a writer). A server behind a Windows
  // name (a pipe, a share) sees the caller's identity but cannot act as it.
  static OsResult<LockedFile> open(std::string_view path);

  // Reads from the current position: the number of bytes read, 0 at the end
  // of the file (a broken pipe counts as the end), or the OS error.
  OsResult<std::size_t> read(std::span<std::byte> into);

  // The path of the open file as the system resolves it (links and junctions
  // followed), in a form that process creation accepts (on Windows the
  // extended-length "\\?\" form), UTF-8.
  OsResult<std::string> final_path() const;

 private:
  explicit LockedFile(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

// `path` (UTF-8) made absolute against the current directory by the system's
// own rules (Windows: GetFullPathNameW, which also resolves "." and ".." and
// drops trailing dots and spaces; POSIX: the same steps by text, links not
// followed). Nothing is opened.
OsResult<std::string> absolute_path(std::string_view path);

// The final path of the folder `folder` (links followed; on Windows the
// extended-length form), or an error when it is no folder or cannot be opened.
OsResult<std::string> folder_final_path(std::string_view folder);

// The final path of the folder that holds the running executable.
OsResult<std::string> own_folder_final_path();

}  // namespace orvani
