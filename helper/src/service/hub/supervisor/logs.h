#pragma once
// The managed program's standard-error lines: the process-wide buffer
// `log_lines` (100 entries, oldest first, never cleared), its two operations and
// the reader that fills it. The buffer is guarded by its own mutex, taken after
// the managed-process slot's mutex when both are held.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/pipe.h"

namespace orvani::hub {

inline constexpr std::size_t LOG_CAPACITY = 100;
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;

// Appends `line` plus one line feed as the newest entry; drops the oldest entry
// when 100 are held. Thread-safe.
void push_log_line(std::string_view line);

// All entries, oldest first, joined with one line feed between entries; the
// empty text when there are none. Thread-safe.
std::string read_logs();

// Takes the pipe and returns at once; a detached thread reads it in
// READ_BUFFER_SIZE pieces and pushes every line (see LineAssembler) until the
// end of the data or a read error, then closes the pipe. Lines that are not
// valid UTF-8 are kept with U+FFFD in place of the bad bytes. Failure to create
// the thread is fatal. Thread-safe.
void start_output_reader(PipeReader pipe);

}  // namespace orvani::hub
