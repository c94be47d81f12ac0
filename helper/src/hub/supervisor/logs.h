#pragma once
// The managed programs' standard-error lines: the log ring `log_lines` (100
// entries, oldest first, never cleared) and the threads that fill it, one per
// launched program, at most two at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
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

// How long the reader of a stopped program goes on reading: the stop ends
// the program's tree, so its pipe reaches its end once the lines already
// written are read; only a holder outside the tree can keep it open longer.
inline constexpr std::chrono::milliseconds STOPPED_READER_GRACE{2000};
// At its end a reader takes at most this many more reads of what is already
// in the pipe (a pipe's buffer is 64 KiB on Linux, 4 KiB to 64 KiB on
// Windows: 16 reads of READ_BUFFER_SIZE hold it twice).
inline constexpr std::size_t END_DRAIN_READS = 16;

// The threads that read standard-error pipes into one LogLines, which must
// outlive this object, one thread per launched program. At most two are alive
// at any time: the newest program's and the one before it. Thread-safe.
// Destruction waits for every reader to end (wait_all).
class OutputReaders {
 public:
  explicit OutputReaders(LogLines& lines) : lines_(lines) {}
  ~OutputReaders();
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;

  // Takes the pipe; a new thread reads it in READ_BUFFER_SIZE pieces and pushes
  // every line (see LineAssembler) until the end of the data, a read error, or
  // the end of its grace after program_stopped; then it closes the pipe. Lines
  // that are not valid UTF-8 are kept with U+FFFD in place of the bad bytes; a
  // line cut short by a read error is dropped, one by the grace's end is
  // pushed as at the end of the data. Before the thread starts, the readers
  // older than the newest one are ended at once (their pipes closed by their
  // own threads) and joined, so that with the new one at most two are alive;
  // that waits at most for the push of one buffer's lines. Failure to create
  // the thread is fatal.
  void start(PipeReader pipe);

  // The program whose reader started last has been stopped: that reader reads
  // on for at most STOPPED_READER_GRACE from now, then ends. Readers told
  // before keep their earlier end.
  void program_stopped();

  // Waits until every reader started before the call has ended. A reader ends
  // once every holder of its pipe's write end has closed it (the program and
  // whatever it passed its standard error on to), or once its grace after
  // program_stopped has passed.
  void wait_all();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep NO_END = std::numeric_limits<Clock::rep>::max();

  struct Reader {
    explicit Reader(PipeReader from) : pipe(std::move(from)) {}
    // Read and closed by the thread alone; others only wake() it, under the
    // readers' mutex, which the thread also holds to close its wake-up
    // object when it is done; the object lives until the thread is joined.
    PipeReader pipe;
    // When the thread stops reading, in Clock ticks; NO_END until its program
    // is stopped. Set, only ever earlier, then the thread is woken.
    std::atomic<Clock::rep> end{NO_END};
    std::atomic<bool> ended{false};
    std::thread thread;
  };

  static void read_until_end(Reader& reader, LogLines& lines);
  // Ends the reader at `when` (or keeps an earlier end) and wakes it.
  static void end_reader(Reader& reader, Clock::time_point when);

  LogLines& lines_;
  std::mutex mutex_;  // guards readers_ only; never held while a reader is joined
  std::list<Reader> readers_;  // oldest first
};

}  // namespace orvani::hub
