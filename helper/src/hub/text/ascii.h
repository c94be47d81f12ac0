#pragma once
// ASCII-only text rules of the protocol layer (header field values, media
// types, host names, request targets, JSON): character classes and letter
// case for A-Z only, never by locale. The classes take a byte as char,
// unsigned char or int; a byte above 0x7F (or -1 for "none") is in none of
// them. Pure functions, thread-safe.

#include <cstddef>
#include <string_view>

namespace orvani::hub {

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int ascii_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte of an HTTP token (tchar): a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_token_char(int c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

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
