#pragma once
// The managed programs' standard-error lines: the log ring `log_lines` (100
// entries, oldest first, never cleared) and the threads that fill it, one per
// launched program.

#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pipe.h"

namespace orvani::hub {

inline constexpr std::size_t LOG_CAPACITY = 100;
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;

// The log ring. Thread-safe; its mutex is held only for one push or one read
// and is taken after the managed-process slot's mutex when both are held.
class LogLines {
 public:
  // Appends `line` plus one line feed as the newest entry; drops the oldest
  // entry when 100 are held.
  void push(std::string_view line);

  // All entries, oldest first, joined with one line feed between entries; the
  // empty text when there are none. Made once per change of the log: reads
  // in between share it, however many requests are in flight.
  std::shared_ptr<const std::string> read() const;

 private:
  const std::string& entry(std::size_t i) const { return slots_[(first_ + i) % LOG_CAPACITY]; }

  mutable std::mutex mutex_;
  // The oldest entry is dropped by moving `first_`; a slot's string is
  // overwritten in place, reusing its storage.
  std::array<std::string, LOG_CAPACITY> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  // The joined text as of the last read, until the next push.
  mutable std::shared_ptr<const std::string> snapshot_;
};

// The threads that read standard-error pipes into one LogLines, which must
// outlive this object. Thread-safe. Destruction waits for every reader to end
// (wait_all).
class OutputReaders {
 public:
  explicit OutputReaders(LogLines& lines) : lines_(lines) {}
  ~OutputReaders();
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;

  // Takes the pipe and returns at once; a new thread reads it in
  // READ_BUFFER_SIZE pieces and pushes every line (see LineAssembler) until the
  // end of the data or a read error, then closes the pipe. Lines that are not
  // valid UTF-8 are kept with U+FFFD in place of the bad bytes. Readers that
  // have ended are joined here. Failure to create the thread is fatal.
  void start(PipeReader pipe);

  // Waits until every reader started before the call has ended. A reader ends
  // once every holder of its pipe's write end has closed it: the program, and
  // whatever it passed its standard error on to.
  void wait_all();

 private:
  struct Reader {
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  LogLines& lines_;
  std::mutex mutex_;  // guards readers_ only; never held while a reader is joined
  std::list<Reader> readers_;
};

}  // namespace orvani::hub
