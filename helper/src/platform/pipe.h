#pragma once
// The service's end of a child's standard-error pipe. Move-only, one owner (the
// output reader thread); closing it makes the child's further writes fail.

#include <span>

#include "platform/unique_handle.h"

namespace orvani {

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(UniqueHandle handle) : handle_(std::move(handle)) {}

  // One blocking read of up to `into.size()` bytes. End of data once every
  // holder of the write end has closed it (Windows: ERROR_BROKEN_PIPE).
  ReadResult read(std::span<std::byte> into);

 private:
  UniqueHandle handle_;
};

}  // namespace orvani
