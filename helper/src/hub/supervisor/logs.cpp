#include "hub/supervisor/logs.h"

#include <span>
#include <system_error>

#include "platform/fatal.h"
#include "hub/supervisor/line_assembler.h"

namespace orvani::hub {
namespace {

void read_until_end(PipeReader& pipe, LogLines& lines) {
  std::array<char, READ_BUFFER_SIZE> buffer;
  LineAssembler assembler;
  for (;;) {
    const auto read = pipe.read(std::as_writable_bytes(std::span(buffer)));
    if (error_of(read) != nullptr) return;  // the partly assembled line is dropped
    const std::size_t size = std::get<std::size_t>(read);
    if (size == 0) {
      if (auto last = assembler.finish()) lines.push(*last);
      return;
    }
    assembler.feed(std::string_view(buffer.data(), size), [&lines](std::string_view line) { lines.push(line); });
  }
}

}  // namespace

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

OutputReaders::~OutputReaders() { wait_all(); }

void OutputReaders::start(PipeReader pipe) {
  const std::lock_guard lock(mutex_);
  // A reader that has flagged its end has nothing left to run but its return,
  // so joining it here costs nothing; the list stays as long as the number of
  // readers still draining.
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->ended.load(std::memory_order_acquire)) {
      it->thread.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  Reader& reader = readers_.emplace_back();
  try {
    reader.thread = std::thread([pipe = std::move(pipe), &lines = lines_, &ended = reader.ended]() mutable {
      read_until_end(pipe, lines);
      pipe = PipeReader();  // closed before the end is flagged
      ended.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    fatal(std::string("failed to spawn the output reader thread: ") + error.what());
  }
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
