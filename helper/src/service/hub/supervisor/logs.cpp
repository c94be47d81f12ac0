#include "service/hub/supervisor/logs.h"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fatal.h"
#include "service/hub/supervisor/line_assembler.h"

namespace orvani::hub {
namespace {

struct LogLines {
  std::mutex mutex;
  std::vector<std::string> entries;  // oldest first
  LogLines() { entries.reserve(LOG_CAPACITY); }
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
    for (const std::string& line : assembler.feed(std::string_view(buffer.data(), read.size))) push_log_line(line);
  }
}

}  // namespace

void push_log_line(std::string_view line) {
  LogLines& lines = log_lines();
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry += '\n';
  const std::lock_guard lock(lines.mutex);
  if (lines.entries.size() >= LOG_CAPACITY) lines.entries.erase(lines.entries.begin());
  lines.entries.push_back(std::move(entry));
}

std::string read_logs() {
  LogLines& lines = log_lines();
  const std::lock_guard lock(lines.mutex);
  std::string text;
  for (std::size_t i = 0; i < lines.entries.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines.entries[i];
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
