#pragma once
// ASCII-only text rules of the protocol layer (header field values, media
// types, host names): letter case ignored for A-Z only, never by locale.
// Pure functions, thread-safe.

#include <cstddef>
#include <string_view>

namespace orvani::hub {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` are equal with A-Z and a-z taken as the same letters;
// every other byte must match exactly.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace orvani::hub
