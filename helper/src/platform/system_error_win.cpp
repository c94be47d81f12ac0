/*
 * Asks Windows for the message of an error code and returns it as UTF-8 without trailing white
 * space.
 */
#include <windows.h>

#include "platform/system_error.h"
#include "platform/wide_win.h"

namespace orvani {

std::string system_message(std::uint32_t code) {
  wchar_t buffer[2048];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                      buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  // On failure the length is 0, so the view is empty and the uninitialised buffer is not read.
  std::string text = to_utf8(std::wstring_view(buffer, length));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  return text;
}

}  // namespace orvani
