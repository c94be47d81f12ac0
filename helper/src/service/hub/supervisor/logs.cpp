#include "service/hub/supervisor/logs.h"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fatal.h"
#include "service/hub/supervisor/line_assembler.h"

namespace orvani::hub {
namespace {

// A ring of LOG_CAPACITY entries: the oldest is dropped by moving `first`, and
// a slot's string is overwritten in place, reusing its storage.
struct LogLines {
  std::mutex mutex;
  std::array<std::string, LOG_CAPACITY> slots;
  std::size_t first = 0;  // the oldest entry
  std::size_t count = 0;

  const std::string& entry(std::size_t i) const { return slots[(first + i) % LOG_CAPACITY]; }
};

// Never destroyed: detached reader threads may still push while the process
// ends, after static destructors have run.
LogLines& log_lines() {
  static LogLines* const lines = new LogLines();
  return *lines;
}

void read_until_end(PipeReader& pipe) {
  std::array<char, READ_BUFFER_SIZE> buffer;
  LineAssembler assembler;
  for (;;) {
    const ReadResult read = pipe.read(std::as_writable_bytes(std::span(buffer)));
    if (read.error != 0) return;  // the partly assembled line is dropped
    if (read.size == 0) {
      if (auto last = assembler.finish()) push_log_line(*last);
      return;
    }
    assembler.feed(std::string_view(buffer.data(), read.size), [](std::string_view line) { push_log_line(line); });
  }
}

}  // namespace

void push_log_line(std::string_view line) {
  LogLines& lines = log_lines();
  const std::lock_guard lock(lines.mutex);
  std::string* slot = nullptr;
  if (lines.count < LOG_CAPACITY) {
    slot = &lines.slots[(lines.first + lines.count++) % LOG_CAPACITY];
  } else {
    slot = &lines.slots[lines.first];
    lines.first = (lines.first + 1) % LOG_CAPACITY;
  }
  // Storage reused for a line of about the same size; a much longer line held
  // before is not kept alive by a short one.
  if (slot->capacity() > 4096 && slot->capacity() / 2 > line.size() + 1) std::string().swap(*slot);
  slot->reserve(line.size() + 1);
  slot->assign(line);
  *slot += '\n';
}

std::string read_logs() {
  LogLines& lines = log_lines();
  const std::lock_guard lock(lines.mutex);
  if (lines.count == 0) return {};
  std::size_t size = lines.count - 1;
  for (std::size_t i = 0; i < lines.count; ++i) size += lines.entry(i).size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < lines.count; ++i) {
    if (i != 0) text += '\n';
    text += lines.entry(i);
  }
  return text;
}

void start_output_reader(PipeReader pipe) {
  try {
    std::thread([pipe = std::move(pipe)]() mutable { read_until_end(pipe); }).detach();
  } catch (const std::system_error& error) {
    fatal(std::string("failed to spawn the output reader thread: ") + error.what());
  }
}

}  // namespace orvani::hub
