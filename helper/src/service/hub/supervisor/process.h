#pragma once
// The one managed program: `managed_process` (a slot holding at most one
// record), launching and stopping it. Both operations block the calling thread
// (process creation, termination and the wait) while they hold the slot's
// mutex; both are thread-safe. Lock order: the slot's mutex before the log
// buffer's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace orvani::hub {

// The failure text of a launch whose path or argument contains a NUL.
inline constexpr std::string_view NUL_BYTE_TEXT = "nul byte found in provided data";

// Stops the managed program (as stop_process) and launches `path` with the one
// argument `arg`, its standard error captured into the log, all in one hold of
// the slot's mutex: concurrent starts run one after the other and never leave
// two programs running. The command line is `path` in double quotes and `arg`
// quoted (build_command_line). The file executed is `image`'s final path when
// given (the file that was checked, kept open by the caller until this
// returns), otherwise `path` as given. Returns the empty text on success; on
// failure the text ("<system message> (os error N)" or NUL_BYTE_TEXT) is also
// pushed into the log, and the slot stays empty.
std::string start_process(std::string_view path, std::string_view arg, const LockedFile* image = nullptr);

// Terminates (exit code 1) and forgets the managed program, if any, and waits
// for it to end. Always returns the empty text.
std::string stop_process();

// The process id of the program in the slot, if any (it may have ended by
// itself). For tests and diagnostics.
std::optional<std::uint32_t> managed_process_id();

}  // namespace orvani::hub
