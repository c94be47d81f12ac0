#pragma once
// The service's end of a child's standard-error pipe. Move-only, one owner (the
// output reader thread); closing it makes the child's further writes fail.

#include <cstddef>
#include <span>

#include "platform/os_error.h"
#include "platform/unique_handle.h"

namespace orvani {

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(UniqueHandle handle) : handle_(std::move(handle)) {}

  // One blocking read of up to `into.size()` bytes: the number of bytes read,
  // 0 at the end of the data (once every holder of the write end has closed
  // it; Windows: ERROR_BROKEN_PIPE), or the OS error of any other failure.
  OsResult<std::size_t> read(std::span<std::byte> into);

 private:
  UniqueHandle handle_;
};

}  // namespace orvani
