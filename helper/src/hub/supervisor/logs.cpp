#include "hub/supervisor/logs.h"

#include <iterator>
#include <optional>
#include <span>
#include <system_error>

#include "platform/fatal.h"
#include "hub/supervisor/line_assembler.h"

namespace orvani::hub {

void LogLines::push(std::string_view line) {
  const std::lock_guard lock(mutex_);
  snapshot_.reset();
  std::string* slot = nullptr;
  if (count_ < LOG_CAPACITY) {
    slot = &slots_[(first_ + count_++) % LOG_CAPACITY];
  } else {
    slot = &slots_[first_];
    first_ = (first_ + 1) % LOG_CAPACITY;
  }
  // Storage reused for a line of about the same size; a much longer line held
  // before is not kept alive by a short one.
  if (slot->capacity() > 4096 && slot->capacity() / 2 > line.size() + 1) std::string().swap(*slot);
  slot->reserve(line.size() + 1);
  slot->assign(line);
  *slot += '\n';
}

std::shared_ptr<const std::string> LogLines::read() const {
  const std::lock_guard lock(mutex_);
  if (snapshot_) return snapshot_;
  std::size_t size = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) size += entry(i).size();
  auto text = std::make_shared<std::string>();
  text->reserve(size);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) *text += '\n';
    *text += entry(i);
  }
  snapshot_ = std::move(text);
  return snapshot_;
}

void OutputReaders::read_until_end(Reader& reader, LogLines& lines) {
  std::array<char, READ_BUFFER_SIZE> buffer;
  LineAssembler assembler;
  const auto push_last = [&] {
    if (auto last = assembler.finish()) lines.push(*last);
  };
  // At its end the reader still takes what is already in the pipe, without
  // waiting: a program whose tree was ended has written all it will, and
  // its last lines reach the log whole. Bounded, for a writer outside the
  // tree that keeps the pipe full.
  const auto drain_and_finish = [&] {
    for (std::size_t reads = 0; reads < END_DRAIN_READS; ++reads) {
      const auto read = reader.pipe.read(std::as_writable_bytes(std::span(buffer)), std::chrono::milliseconds(0));
      if (error_of(read) != nullptr) return;  // the partly assembled line is dropped
      const PipeReader::Read got = std::get<PipeReader::Read>(read);
      if (got.outcome != PipeReader::Outcome::Data || got.size == 0) break;
      assembler.feed(std::string_view(buffer.data(), got.size), [&lines](std::string_view line) { lines.push(line); });
    }
    push_last();
  };
  for (;;) {
    // Read again at every turn: a wake-up only says that it may have changed.
    std::optional<std::chrono::milliseconds> limit;
    if (const Clock::rep end = reader.end.load(std::memory_order_acquire); end != NO_END) {
      const Clock::duration left = Clock::duration(end) - Clock::now().time_since_epoch();
      if (left <= Clock::duration::zero()) return drain_and_finish();
      limit = std::chrono::ceil<std::chrono::milliseconds>(left);
    }
    const auto read = reader.pipe.read(std::as_writable_bytes(std::span(buffer)), limit);
    if (error_of(read) != nullptr) return;  // the partly assembled line is dropped
    const PipeReader::Read got = std::get<PipeReader::Read>(read);
    if (got.outcome == PipeReader::Outcome::Interrupted) continue;
    if (got.outcome == PipeReader::Outcome::End || got.size == 0) return push_last();
    assembler.feed(std::string_view(buffer.data(), got.size), [&lines](std::string_view line) { lines.push(line); });
  }
}

void OutputReaders::end_reader(Reader& reader, Clock::time_point when) {
  const Clock::rep at = when.time_since_epoch().count();
  Clock::rep current = reader.end.load(std::memory_order_relaxed);
  while (at < current && !reader.end.compare_exchange_weak(current, at, std::memory_order_release)) {
  }
  reader.pipe.wake();
}

OutputReaders::~OutputReaders() { wait_all(); }

void OutputReaders::start(PipeReader pipe) {
  for (;;) {
    std::list<Reader> ending;
    {
      const std::lock_guard lock(mutex_);
      // Readers that have flagged their end have nothing left to run but their
      // return. Of the others, only the newest may stay.
      const auto newest = readers_.empty() ? readers_.end() : std::prev(readers_.end());
      for (auto it = readers_.begin(); it != readers_.end();) {
        const auto next = std::next(it);
        if (it != newest || it->ended.load(std::memory_order_acquire)) {
          end_reader(*it, Clock::now());
          ending.splice(ending.end(), readers_, it);
        }
        it = next;
      }
      if (ending.empty()) {
        Reader& reader = readers_.emplace_back(std::move(pipe));
        try {
          reader.thread = std::thread([this, &reader] {
            read_until_end(reader, lines_);
            reader.pipe.close();  // closed before the end is flagged
            // A reader that is done holds no descriptor either: end_reader,
            // the only caller of wake(), runs under the same mutex.
            const std::lock_guard done(mutex_);
            reader.pipe.close_wake();
            reader.ended.store(true, std::memory_order_release);
          });
        } catch (const std::system_error& error) {
          fatal(std::string("failed to spawn the output reader thread: ") + error.what());
        }
        return;
      }
    }
    // Joined without the lock; then looked again, in case another start came
    // in between.
    for (Reader& reader : ending) reader.thread.join();
  }
}

void OutputReaders::program_stopped() {
  const std::lock_guard lock(mutex_);
  if (!readers_.empty()) end_reader(readers_.back(), Clock::now() + STOPPED_READER_GRACE);
}

void OutputReaders::wait_all() {
  std::list<Reader> waiting;
  {
    const std::lock_guard lock(mutex_);
    waiting.splice(waiting.end(), readers_);
  }
  for (Reader& reader : waiting) reader.thread.join();
}

}  // namespace orvani::hub
