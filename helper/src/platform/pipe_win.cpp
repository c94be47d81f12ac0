#include <windows.h>

#include <algorithm>

#include "platform/pipe.h"

namespace orvani {

OsResult<std::size_t> PipeReader::read(std::span<std::byte> into) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
  if (ReadFile(reinterpret_cast<HANDLE>(handle_.get()), into.data(), want, &got, nullptr)) return std::size_t{got};
  const DWORD error = GetLastError();
  // ERROR_BROKEN_PIPE: the child and everything that inherited the write end
  // from it have closed it.
  if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
  return OsError{error};
}

}  // namespace orvani
