#pragma once
// The one shape of a failed OS call in this code: the system's error code,
// and a result that holds either the call's value or that error.

#include <cstdint>
#include <variant>

namespace orvani {

// GetLastError or WSAGetLastError on Windows, errno elsewhere, taken at the
// point of failure. Its text: system_error_text(code) (system_error.h).
struct OsError {
  std::uint32_t code = 0;
};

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
