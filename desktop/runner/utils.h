// Console and command-line helpers of the entry point; main thread, before
// the window exists.
#ifndef ORVANI_DESKTOP_RUNNER_UTILS_H_
#define ORVANI_DESKTOP_RUNNER_UTILS_H_

#include <string>
#include <vector>

namespace orvani {

// Opens a console of the process's own and binds the C and C++ standard
// output and error streams, and the Flutter library's, to it. Does nothing if
// no console can be allocated (for example because one exists).
void AttachNewConsole();

// The process's command-line arguments after the program path, as UTF-8, in
// order; empty if the command line cannot be split. An argument that cannot
// be converted keeps its place as an empty string.
std::vector<std::string> CollectEntrypointArguments();

// |text| (NUL-terminated UTF-16, may be null) as UTF-8. Empty for null, empty
// or invalid input (an unpaired surrogate), never with replacement characters.
std::string ToUtf8(const wchar_t* text);

}  // namespace orvani

#endif  // ORVANI_DESKTOP_RUNNER_UTILS_H_
