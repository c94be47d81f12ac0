#pragma once
// UTF-8 <-> UTF-16 for the Windows calls. Windows only.

#include <string>
#include <string_view>

namespace orvani {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view utf16);

}  // namespace orvani
