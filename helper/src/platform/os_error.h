#pragma once
// The one shape of a failed OS call in this code: the system's error code,
// and a result that holds either the call's value or that error.

#include <cerrno>
#include <cstdint>
#include <variant>

namespace orvani {

// GetLastError or WSAGetLastError on Windows, errno elsewhere, taken at the
// point of failure. Its text: system_error_text(code) (system_error.h).
struct OsError {
  std::uint32_t code = 0;
};

// The system's code for running out of memory: ERROR_NOT_ENOUGH_MEMORY on
// Windows, ENOMEM elsewhere.
#ifdef _WIN32
inline constexpr std::uint32_t OUT_OF_MEMORY_ERROR = 8;
#else
inline constexpr std::uint32_t OUT_OF_MEMORY_ERROR = ENOMEM;
#endif

// The value of a call that succeeded, or the OS error that stopped it. A
// call with no value to give returns OsResult<Done>.
template <class T>
using OsResult = std::variant<T, OsError>;

struct Done {};

// The error of `result`, or null when it holds a value.
template <class T>
const OsError* error_of(const OsResult<T>& result) {
  return std::get_if<OsError>(&result);
}

}  // namespace orvani
