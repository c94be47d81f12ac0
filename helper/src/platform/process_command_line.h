#pragma once
// The command line of a launched program on Windows (lpCommandLine), built by
// the Windows launcher; portable pure functions so that the rule is tested on
// every platform.

#include <optional>
#include <string>
#include <string_view>

namespace orvani {

// `arg` written so that CommandLineToArgvW and the C runtime give it back as
// exactly one argument: enclosed in double quotes when empty or containing a
// space or tab; a double quote becomes \" with the backslashes right before it
// doubled; inside quotes the backslashes at the end are doubled; all else is
// copied unchanged. `arg` must not contain NUL.
std::string quote_argument(std::string_view arg);

// A double quote, `path` unescaped, a double quote, one space, quote_argument(arg):
// the program then receives exactly two arguments, `path` and `arg`. The first
// word of a command line is read up to the next double quote, backslashes
// included, so a `path` holding a '"' (which no Windows file name can) cannot
// be written: nothing then, as for a NUL in either.
std::optional<std::string> build_command_line(std::string_view path, std::string_view arg);

}  // namespace orvani
