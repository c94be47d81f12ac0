#pragma once
// The service's UTF-8 rules: well-formedness (Unicode's table of well-formed
// byte sequences), the length of a sequence by its lead byte, encoding a code
// point and cutting text at a character boundary; shared by the JSON reader,
// the log line assembler and the event texts. Pure functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvani::hub {

// The length of the well-formed sequence that `lead` starts: 1 for ASCII,
// 2 for C2..DF, 3 for E0..EF, 4 for F0..F4; 0 for a byte that starts none
// (a continuation byte 80..BF, the overlong leads C0 and C1, F5..FF).
inline constexpr std::size_t utf8_sequence_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

inline constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One character, or one ill-formed piece, at the start of some bytes.
struct Utf8Sequence {
  std::size_t size = 0;  // the character's bytes; for an ill-formed piece its maximal subpart (at least 1)
  bool valid = false;
};

// The sequence that starts at p (p < end). An ASCII byte is a valid sequence
// of 1. An ill-formed piece is the longest prefix of a valid sequence that is
// there (the "maximal subpart"), or the lone byte when none is: overlong
// forms, surrogates and code points above U+10FFFF are ill-formed.
inline Utf8Sequence utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  const std::size_t length = utf8_sequence_size(lead);
  if (length == 0) return {1, false};
  const std::size_t needed = length - 1;
  // Allowed range of the first continuation byte, which rules out overlong
  // forms, surrogates and code points above U+10FFFF; later ones are 80..BF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead == 0xE0) lower = 0xA0;
  if (lead == 0xED) upper = 0x9F;
  if (lead == 0xF0) lower = 0x90;
  if (lead == 0xF4) upper = 0x8F;
  std::size_t size = 1;
  while (size <= needed && p + size < end && p[size] >= lower && p[size] <= upper) {
    ++size;
    lower = 0x80;
    upper = 0xBF;
  }
  return {size, size == needed + 1};
}

// The length of the longest prefix of `bytes` that is well-formed UTF-8 and
// ends between two characters.
std::size_t valid_utf8_prefix(std::string_view bytes);

// `bytes` with every ill-formed piece replaced by U+FFFD, one replacement per
// maximal subpart (the Unicode standard's recommended practice, also the
// WHATWG decoder's). Valid input comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, a Unicode scalar value (at most
// U+10FFFF, not a surrogate): 1 to 4 bytes by the code point's size.
void append_utf8(std::string& out, char32_t code_point);

// Where to cut `bytes` at `at` or before it without splitting a character:
// `at` itself when it is at or past the end or bytes[at] is no continuation
// byte; otherwise `at` moved back over up to three continuation bytes, onto
// the byte they follow (which is not checked to be a lead). When bytes[at]
// and the three bytes before it are all continuation bytes, or continuation
// bytes run from bytes[at] back to the start, they continue no character and
// `at` stays.
std::size_t utf8_cut(std::string_view bytes, std::size_t at);

}  // namespace orvani::hub
