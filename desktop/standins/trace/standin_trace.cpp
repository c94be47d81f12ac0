/*
 * Appends one line per event to the file named by ORVANI_STANDIN_TRACE and turns strings, numbers
 * and pointers into text for those lines. Trace looks the path up and opens the file anew on each
 * call, so no state is kept between calls and an unset variable turns tracing off. It writes field
 * values as given; callers pass free text through Escape or Hex first to keep a line splittable at
 * its spaces.
 */
#include "standins/trace/standin_trace.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <type_traits>

namespace standin {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

}  // namespace

// The first call returns the size with the terminator, the second the length without it: for "1"
// that is 2, then 1. Unset and empty variables both give an empty string.
std::wstring Environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

void Trace(std::string_view event, const TraceFields& fields) {
  std::wstring path = Environment(L"ORVANI_STANDIN_TRACE");
  if (path.empty()) {
    return;
  }
  std::string line(event);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  line += '\n';
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write an atomic append,
  // so the engine, the plugins and the test programs can share one file.
  FileHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    // INVALID_HANDLE_VALUE is not null, so the deleter would try to close it unless it is
    // released.
    file.release();
    return;
  }
  DWORD written = 0;
  WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Percent-encodes spaces, control and non-ASCII bytes and the percent sign itself, so "a b%"
// becomes "a%20b%25".
std::string Escape(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7F && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0xF];
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte of 0x80 or more would otherwise shift to a negative table
    // index.
    auto byte = static_cast<unsigned char>(c);
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xF];
  }
  return out;
}

std::string Address(const void* pointer) {
  return HexNumber(reinterpret_cast<std::uintptr_t>(pointer));
}

std::string Number(std::int64_t value) { return std::to_string(value); }

std::string HexNumber(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Utf8(const wchar_t* text) {
  if (text == nullptr) {
    return {};
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The size counts the terminator, so 1 means empty text and 0 a failed conversion.
  if (size <= 1) {
    return {};
  }
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace standin
