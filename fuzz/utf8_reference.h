#pragma once
// Reference UTF-8 checks for the fuzz targets, written independently of the
// code under test: decoding by arithmetic (validity) and by a table of the
// well-formed byte sequences (replacement of ill-formed ones).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvani::fuzz {

// True when `bytes` is well-formed UTF-8: every sequence decodes to a scalar
// value (not a surrogate, at most U+10FFFF) in its shortest form.
inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07u;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    static constexpr std::uint32_t SMALLEST[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < SMALLEST[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// `bytes` with each maximal subpart of an ill-formed sequence replaced by one
// U+FFFD (Unicode's recommended practice).
inline std::string replace_invalid_utf8(std::string_view bytes) {
  struct Range {
    unsigned char low, high;
  };
  struct Form {
    unsigned char lead_low, lead_high;
    int trail_count;
    Range trail[3];
  };
  // The well-formed byte sequences, by lead byte.
  static constexpr Form FORMS[] = {
      {0x00, 0x7F, 0, {}},
      {0xC2, 0xDF, 1, {{0x80, 0xBF}}},
      {0xE0, 0xE0, 2, {{0xA0, 0xBF}, {0x80, 0xBF}}},
      {0xE1, 0xEC, 2, {{0x80, 0xBF}, {0x80, 0xBF}}},
      {0xED, 0xED, 2, {{0x80, 0x9F}, {0x80, 0xBF}}},
      {0xEE, 0xEF, 2, {{0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF0, 0xF0, 3, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF1, 0xF3, 3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF4, 0xF4, 3, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
  };
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const Form* form = nullptr;
    for (const Form& f : FORMS) {
      if (lead >= f.lead_low && lead <= f.lead_high) form = &f;
    }
    if (form == nullptr) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    int matched = 0;
    while (matched < form->trail_count && i + 1 + matched < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + 1 + matched]);
      if (b < form->trail[matched].low || b > form->trail[matched].high) break;
      ++matched;
    }
    const std::size_t length = 1 + static_cast<std::size_t>(matched);
    if (matched == form->trail_count) {
      out.append(bytes.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += length;
  }
  return out;
}

}  // namespace orvani::fuzz
