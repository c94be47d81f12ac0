#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/wide_win.h"

namespace orvani {
namespace {

HANDLE native(const UniqueHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

OsResult<std::wstring> full_path_name(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return OsError{GetLastError()};
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return OsError{length == 0 ? GetLastError() : ERROR_INVALID_NAME};
  full.resize(length);
  return full;
}

// Paths of MAX_PATH - 12 units or more are refused by the Win32 path parsing
// unless they are absolute and carry the "\\?\" prefix, which also switches off
// all further normalisation: so make them absolute first.
OsResult<std::wstring> open_form(std::wstring path) {
  constexpr std::size_t LONG_PATH = 248;
  if (path.size() < LONG_PATH || path.starts_with(LR"(\\?\)")) return path;
  auto made = full_path_name(path);
  if (const OsError* error = error_of(made)) return *error;
  std::wstring& full = std::get<std::wstring>(made);
  if (full.starts_with(LR"(\\.\)")) return full;  // a device path has no extended form
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

// Wine's GetFinalPathNameByHandleW reads the object's name into a buffer of
// MAX_PATH units and fails with ERROR_MORE_DATA for any longer name, whatever
// buffer it is given. Wine names a file on a drive "\??\X:\..." and builds
// the final path from exactly that name, so read it with a buffer that fits.
// Windows names files by their volume device and has no such limit: there
// this finds nothing and the first error stands.
std::optional<std::wstring> long_final_path(HANDLE handle) {
  using QueryObject = LONG(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll ? reinterpret_cast<QueryObject>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")))
                           : nullptr;
  if (query == nullptr) return std::nullopt;
  std::vector<std::byte> buffer(sizeof(OBJECT_NAME_INFORMATION) + 65536 * sizeof(wchar_t));
  ULONG returned = 0;
  if (query(handle, ObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &returned) < 0) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
  const std::wstring_view name(info->Name.Buffer, info->Name.Length / sizeof(wchar_t));
  if (name.size() < 7 || !name.starts_with(LR"(\??\)") || name[5] != L':' || name[6] != L'\\') return std::nullopt;
  return LR"(\\?\)" + std::wstring(name.substr(4));
}

OsResult<std::string> final_path_of(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_MORE_DATA) {
        if (auto name = long_final_path(handle)) return to_utf8(*name);
      }
      return OsError{error};
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return to_utf8(buffer);
    }
    buffer.resize(length);  // too small: `length` is the size needed, NUL included
  }
}

}  // namespace

OsResult<LockedFile> LockedFile::open(std::string_view path) {
  // The UTF-16 conversion would keep a NUL and the call would stop at it,
  // opening a different file than the one named.
  if (path.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_NAME};
  auto wide = open_form(to_wide(path));
  if (const OsError* error = error_of(wide)) return *error;
  // FILE_SHARE_READ only: while we hold the file nobody can open it for
  // writing, rename or delete it, and an open fails if anyone already has.
  // SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION: were the name a pipe or
  // a share after all, the server behind it could learn who we are but never
  // act as us (the default lets it impersonate the service's account).
  const HANDLE handle = CreateFileW(std::get<std::wstring>(wide).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OsError{GetLastError()};
  LockedFile file(UniqueHandle(reinterpret_cast<std::intptr_t>(handle)));
  // A pipe or a character device would be read from (and a pipe that never
  // writes holds the reading thread for good): only files on disk go on.
  if (GetFileType(handle) != FILE_TYPE_DISK) return OsError{ERROR_BAD_FILE_TYPE};
  return file;
}

OsResult<std::size_t> LockedFile::read(std::span<std::byte> into) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
  if (ReadFile(native(handle_), into.data(), want, &got, nullptr)) return std::size_t{got};
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
  return OsError{error};
}

OsResult<std::string> LockedFile::final_path() const { return final_path_of(native(handle_)); }

OsResult<std::string> absolute_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_NAME};
  auto full = full_path_name(to_wide(path));
  if (const OsError* error = error_of(full)) return *error;
  return to_utf8(std::get<std::wstring>(full));
}

OsResult<std::string> folder_final_path(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_NAME};
  auto wide = open_form(to_wide(folder));
  if (const OsError* error = error_of(wide)) return *error;
  // FILE_FLAG_BACKUP_SEMANTICS: the only way CreateFileW opens a folder.
  const HANDLE handle =
      CreateFileW(std::get<std::wstring>(wide).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OsError{GetLastError()};
  const UniqueHandle owner(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return OsError{GetLastError()};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return OsError{ERROR_DIRECTORY};
  return final_path_of(handle);
}

OsResult<std::string> own_folder_final_path() {
  std::wstring image(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size()));
    if (length == 0) return OsError{GetLastError()};
    // A full buffer means the name was cut short (the error code says so only on newer systems).
    if (length < image.size()) {
      image.resize(length);
      break;
    }
    if (image.size() >= 32768) return OsError{ERROR_INSUFFICIENT_BUFFER};
    image.resize(image.size() * 2);
  }
  const std::size_t slash = image.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return OsError{ERROR_BAD_PATHNAME};
  image.resize(slash == 2 && image[1] == L':' ? 3 : slash);  // "C:\" keeps its separator
  return folder_final_path(to_utf8(image));
}

}  // namespace orvani
