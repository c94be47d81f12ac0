#pragma once
// The service's end of a child's standard-error pipe, and the pipe's making.
// A PipeReader is move-only with one owner (the output reader thread), which
// alone reads and closes the pipe; wake() is the one call other threads make.
// Closing the pipe makes the child's further writes fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/os_error.h"
#include "platform/unique_handle.h"

namespace orvani {

class PipeReader {
 public:
  enum class Outcome {
    Data,         // `size` bytes (0 only for a zero-length write, which callers take as the end)
    End,          // every holder of the write end has closed it (Windows: ERROR_BROKEN_PIPE)
    Interrupted,  // nothing read: woken (wake()), the time limit passed, or the wait was cut short
                  // otherwise (POSIX: a signal); the caller tells which from its own state
  };
  struct Read {
    Outcome outcome;
    std::size_t size;
  };

  PipeReader() = default;
  // `pipe`: the read end; `wake`: the wake-up object (Windows: an auto-reset
  // event; POSIX: an eventfd); `io_event`: Windows only, the manual-reset event
  // of the overlapped reads. Made by make_child_pipe.
  PipeReader(UniqueHandle pipe, UniqueHandle wake, UniqueHandle io_event)
      : pipe_(std::move(pipe)), wake_(std::move(wake)), io_event_(std::move(io_event)) {}

  // One read of up to `into.size()` bytes, waiting at most `limit` (none: no
  // limit) for data. Bytes already in the pipe are returned before a wake-up or
  // a time-out is told. No read is left pending when this returns, so `into` is
  // free again. The OS error of any other failure. Owner's thread only.
  OsResult<Read> read(std::span<std::byte> into, std::optional<std::chrono::milliseconds> limit);

  // Makes the read in progress, or else the next one, return Interrupted (one
  // wake-up may answer several calls). Thread-safe: any thread, at any time
  // while this object lives and close_wake() has not been called; touches
  // only the wake-up object, never the pipe. Nothing once it is closed.
  void wake() const;

  // Closes the read end now. Owner's thread only.
  void close() { pipe_.reset(); }
  // Closes the wake-up object (and, on Windows, the reads' event) once
  // nothing reads any more: the caller makes sure that no other thread calls
  // wake() from now on.
  void close_wake() {
    wake_.reset();
    io_event_.reset();
  }

 private:
  UniqueHandle pipe_;
  UniqueHandle wake_;
  UniqueHandle io_event_;
};

// A new pipe for a child's standard error, with a buffer of `size` bytes (a
// smaller one where the system allows no more): the reader for this process,
// its handle not inheritable, and the write end for the child (Windows:
// inheritable; POSIX: close-on-exec, the launch places it). Any OS failure is
// returned as its code.
struct ChildPipe {
  PipeReader reader;
  UniqueHandle write_end;
};
OsResult<ChildPipe> make_child_pipe(std::uint32_t size);

}  // namespace orvani
