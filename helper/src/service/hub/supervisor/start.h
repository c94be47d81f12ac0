#pragma once
// The allow-list check and the start of the allowed program.

#include <string>
#include <string_view>

#include "service/hub/request/start_params.h"

namespace orvani::hub {

// SHA-256 of the whole file at `path` as 64 lowercase hex characters, or the
// empty text if it cannot be opened or read. Blocking.
std::string file_digest_hex(std::string_view path);

// The start route's reply text: empty when the program was started; the
// refusal text when the file's digest is not `expected_digest`; otherwise the
// launch failure text. Blocking.
std::string handle_start(const StartParams& params, std::string_view expected_digest);

}  // namespace orvani::hub
