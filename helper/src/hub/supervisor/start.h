#pragma once
// The allow-list check of a start request: the program's folder, the digest
// of the program file and the refusal texts (Supervisor::handle_start uses
// them). Blocking file reads; thread-safe.

#include <string>
#include <string_view>

#include "platform/file.h"
#include "hub/supervisor/program_folder.h"

namespace orvani::hub {

inline constexpr std::string_view REFUSAL_PREFIX = "The SHA256 hash of the program requesting execution is: ";
inline constexpr std::string_view REFUSAL_MIDDLE =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

// REFUSAL_PREFIX, `digest` (possibly empty), REFUSAL_MIDDLE, `expected`, ".".
std::string refusal_text(std::string_view digest, std::string_view expected);

inline constexpr std::string_view FOLDER_REFUSAL_PREFIX =
    "The program requesting execution is not in the helper program's folder: ";
inline constexpr std::string_view FOLDER_REFUSAL_MIDDLE =
    ". The helper program only allows execution of applications in: ";
inline constexpr std::string_view NO_FOLDER_PREFIX =
    "The helper program's folder could not be found, so it starts no program: ";

// FOLDER_REFUSAL_PREFIX, `path` as the request gave it, FOLDER_REFUSAL_MIDDLE,
// `folder` as display_folder shows it, ".".
std::string folder_refusal_text(std::string_view path, std::string_view folder);

// The final path of `folder`, or of the folder of the running executable when
// `folder` is empty. When it cannot be found, `failure` is NO_FOLDER_PREFIX
// and the system's reason.
ProgramFolder find_program_folder(std::string_view folder = {});

// SHA-256 of `file` from its current position to its end, as 64 lowercase
// hex characters, or the OS error of a failed read.
OsResult<std::string> digest_hex(LockedFile& file);

}  // namespace orvani::hub
