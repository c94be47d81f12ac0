#pragma once
// The allow-list check of a start request: the digest of the program file and
// the refusal text (Supervisor::handle_start uses both). Blocking file reads;
// thread-safe.

#include <string>
#include <string_view>

namespace orvani::hub {

inline constexpr std::string_view REFUSAL_PREFIX = "The SHA256 hash of the program requesting execution is: ";
inline constexpr std::string_view REFUSAL_MIDDLE =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

// REFUSAL_PREFIX, `digest` (possibly empty), REFUSAL_MIDDLE, `expected`, ".".
std::string refusal_text(std::string_view digest, std::string_view expected);

// SHA-256 of the whole file at `path` as 64 lowercase hex characters, or the
// empty text if it cannot be opened or read. The file is opened as for a start
// (LockedFile): one that someone holds open for writing gives the empty text.
std::string file_digest_hex(std::string_view path);

}  // namespace orvani::hub
