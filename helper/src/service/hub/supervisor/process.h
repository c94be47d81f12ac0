#pragma once
// The one managed program: `managed_process` (a slot holding at most one
// record), launching and stopping it. Both operations block the calling thread
// (process creation, termination and the wait); both are thread-safe.

#include <string>
#include <string_view>

namespace orvani::hub {

// Terminates (exit code 1) and forgets the managed program, if any, and waits
// for it to end. Always returns the empty text.
std::string stop_process();

}  // namespace orvani::hub
