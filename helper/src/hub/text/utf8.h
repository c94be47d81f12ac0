#pragma once
// The one UTF-8 well-formedness rule of the service (Unicode's table of
// well-formed byte sequences), shared by the JSON reader and the log line
// assembler. Pure functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvani::hub {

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
  // Allowed range of the first continuation byte, which rules out overlong
  // forms, surrogates and code points above U+10FFFF; later ones are 80..BF.
  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {1, false};
  }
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

}  // namespace orvani::hub
