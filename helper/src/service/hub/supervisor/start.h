#pragma once
// The allow-list check and the start of the allowed program. Blocking (file
// reads, process creation); thread-safe.

#include <string>
#include <string_view>

#include "service/hub/request/start_params.h"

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

// The start route's reply text: empty when the program was started; the
// refusal text when the file's digest is not `expected_digest`; otherwise the
// launch failure text. The file is opened once: it is hashed, kept from being
// written or replaced, and that same file is launched (see start_process).
std::string handle_start(const StartParams& params, std::string_view expected_digest);

}  // namespace orvani::hub
