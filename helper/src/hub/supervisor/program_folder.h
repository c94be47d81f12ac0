#pragma once
// The folder rule of a start request: the service starts only files that lie
// in the folder of its own executable or below it. The folder is found once,
// when the service starts, and handed in; these functions only compare texts.
// Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "platform/path_style.h"

namespace orvani::hub {

// Paths are compared in a PathStyle (platform/path_style.h): the service uses
// NATIVE_PATH_STYLE; the tables check both styles on every platform.

// The folder programs may be started from, found once when the service
// starts: `path`, a final path; or, when it could not be found, the empty
// path and `failure`, the text every start is then refused with.
struct ProgramFolder {
  std::string path;
  std::string failure;
};

// True when a request for `given` may be opened: `full` (`given` made
// absolute by the system, or a final path read from an open file) lies
// strictly below `folder` (a final path), and neither names anything but a
// plain file on a local drive.
//
// Windows: A-Z and a-z are compared as the same letters, other bytes exactly
// (a name differing only in the case of a non-ASCII letter is refused); a
// "\\?\" prefix is ignored on both sides. Refused whatever the folder: UNC
// paths ("\\server\share", "\\?\UNC\"), device and pipe forms ("\\.\",
// "\\?\GLOBALROOT", any other "\\?\" form), alternate data streams (a ':'
// anywhere but after the drive letter), names ending in '.' or ' ' (checked
// in `given` too: making a path absolute drops them), a character that no
// Windows name may hold (control characters, "*<>?| and above all '"', which
// would end the quotes around the program's path on its command line; also
// checked in `given`), "." or ".." left in `full`, and a `full` without a
// drive. POSIX: `full` must be absolute, with
// no "." or ".." left in it.
bool in_program_folder(std::string_view folder, std::string_view given, std::string_view full, PathStyle style);

// The folder as clients are told of it: without a "\\?\" prefix.
std::string display_folder(std::string_view folder, PathStyle style);

}  // namespace orvani::hub
