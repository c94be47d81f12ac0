#pragma once
// The managed program's standard-error lines: the process-wide buffer
// `log_lines` (100 entries, oldest first, never cleared), its two operations and
// the reader that fills it. The buffer is guarded by its own mutex, taken after
// the managed-process slot's mutex when both are held.

#include <string>
#include <string_view>

namespace orvani::hub {

// Appends `line` plus one line feed as the newest entry; drops the oldest entry
// when 100 are held. Thread-safe.
void push_log_line(std::string_view line);

// All entries, oldest first, joined with one line feed between entries; the
// empty text when there are none. Thread-safe.
std::string read_logs();

}  // namespace orvani::hub
