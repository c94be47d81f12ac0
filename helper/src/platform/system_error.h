#pragma once
// System error text: the system's message for an OS error code (trailing white
// space removed), then " (os error <code>)". On Windows the message comes from
// FormatMessageW (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
// language 0, 2048 UTF-16 units); elsewhere from strerror. Thread-safe.
//
// Kept apart from os_error.h, the error's shape: that header is included by
// every platform interface and declares no function, while the text is a
// call compiled once per system and needed only where an error is shown.

#include <cstdint>
#include <string>

namespace orvani {

// The message alone, without the " (os error N)" suffix; empty if the system has none.
std::string system_message(std::uint32_t code);

// "<message> (os error <code>)".
std::string system_error_text(std::uint32_t code);

}  // namespace orvani
