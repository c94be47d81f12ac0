#include <windows.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/wide_win.h"

namespace orvani {
namespace {

HANDLE native(const UniqueHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// Paths of MAX_PATH - 12 units or more are refused by the Win32 path parsing
// unless they are absolute and carry the "\\?\" prefix, which also switches off
// all further normalisation: so make them absolute first.
std::variant<std::wstring, OsError> open_form(std::wstring path) {
  constexpr std::size_t LONG_PATH = 248;
  if (path.size() < LONG_PATH || path.starts_with(LR"(\\?\)")) return path;
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return OsError{GetLastError()};
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return OsError{length == 0 ? GetLastError() : ERROR_INVALID_NAME};
  full.resize(length);
  if (full.starts_with(LR"(\\.\)")) return full;  // a device path has no extended form
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace

std::variant<LockedFile, OsError> LockedFile::open(std::string_view path) {
  // The UTF-16 conversion would keep a NUL and the call would stop at it,
  // opening a different file than the one named.
  if (path.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_NAME};
  auto wide = open_form(to_wide(path));
  if (auto* error = std::get_if<OsError>(&wide)) return *error;
  // FILE_SHARE_READ only: while we hold the file nobody can open it for
  // writing, rename or delete it, and an open fails if anyone already has.
  const HANDLE handle = CreateFileW(std::get<std::wstring>(wide).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OsError{GetLastError()};
  return LockedFile(UniqueHandle(reinterpret_cast<std::intptr_t>(handle)));
}

ReadResult LockedFile::read(std::span<std::byte> into) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
  if (ReadFile(native(handle_), into.data(), want, &got, nullptr)) return {got, 0};
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, 0};
  return {0, error};
}

std::variant<std::string, OsError> LockedFile::final_path() const {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(native(handle_), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return OsError{GetLastError()};
    if (length < buffer.size()) {
      buffer.resize(length);
      return to_utf8(buffer);
    }
    buffer.resize(length);  // too small: `length` is the size needed, NUL included
  }
}

}  // namespace orvani
