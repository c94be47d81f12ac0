#include "hub/request/json_scanner.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "hub/text/ascii.h"
#include "hub/text/utf8.h"

namespace orvani::hub {
namespace {

using Byte = unsigned char;

// The byte an escape letter stands for, or 0 when it is not one ('u' aside).
char simple_escape(Byte letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// True when none of the 8 bytes at p ends a plain run inside a string:
// no '"', no '\\', no control character and no byte beyond ASCII.
inline bool plain_ascii_word(const Byte* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGH) != 0; };
  if ((w & HIGH) != 0) return false;
  if (((w - ONES * 0x20) & ~w & HIGH) != 0) return false;  // a byte below 0x20
  return !has_zero_byte(w ^ (ONES * '"')) && !has_zero_byte(w ^ (ONES * '\\'));
}

}  // namespace

JsonScanner::JsonScanner(std::string_view text)
    : begin_(reinterpret_cast<const Byte*>(text.data())), cur_(begin_), end_(begin_ + text.size()) {}

bool JsonScanner::fail(JsonErrorKind kind, std::size_t at) { return fail(json_message(kind), at); }

bool JsonScanner::fail(std::string message, std::size_t at) {
  message_ = std::move(message);
  error_at_ = at;
  return false;
}

JsonError JsonScanner::error() const {
  const Byte* const at = begin_ + error_at_;
  const Byte* line_start = at;
  while (line_start > begin_ && line_start[-1] != '\n') --line_start;
  return JsonError{message_, 1 + static_cast<std::size_t>(std::count(begin_, at, Byte{'\n'})),
                   static_cast<std::size_t>(at - line_start)};
}

std::string_view JsonScanner::view(const Byte* from) const {
  return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(cur_ - from)};
}

// ---- literals

bool JsonScanner::read_literal() {
  const std::string_view word = *cur_ == 't' ? "true" : *cur_ == 'f' ? "false" : "null";
  ++cur_;
  for (const char expected : word.substr(1)) {
    if (cur_ == end_) return fail(JsonErrorKind::EofWhileParsingValue, offset());
    if (*cur_++ != static_cast<Byte>(expected)) return fail(JsonErrorKind::ExpectedIdent, offset());
  }
  return true;
}

// ---- numbers

void JsonScanner::skip_digits() {
  while (cur_ < end_ && is_ascii_digit(*cur_)) ++cur_;
}

// The grammar of a literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?.
// `cut_off` is the error where the end of the text comes instead of a
// required digit.
bool JsonScanner::scan_number(NumberLexeme& n, JsonErrorKind cut_off) {
  const Byte* const start = cur_;
  n.negative = *cur_ == '-';
  if (n.negative) ++cur_;
  const Byte* const integer = cur_;
  if (cur_ == end_) return fail(cut_off, offset());
  const Byte first = *cur_++;
  if (first == '0') {
    if (is_ascii_digit(peek_byte())) return fail(JsonErrorKind::InvalidNumber, peeked());
  } else if (is_ascii_digit(first)) {
    skip_digits();
  } else {
    return fail(JsonErrorKind::InvalidNumber, offset());
  }
  n.integer = view(integer);

  if (peek_byte() == '.') {
    ++cur_;
    const Byte* const fraction = cur_;
    if (!is_ascii_digit(peek_byte())) return fail(cur_ < end_ ? JsonErrorKind::InvalidNumber : cut_off, peeked());
    skip_digits();
    n.fraction = view(fraction);
  }

  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++cur_;
    if (peek_byte() == '+' || peek_byte() == '-') n.negative_exponent = *cur_++ == '-';
    const Byte* const exponent = cur_;
    if (cur_ == end_) return fail(cut_off, offset());
    if (!is_ascii_digit(*cur_++)) return fail(JsonErrorKind::InvalidNumber, offset());
    skip_digits();
    n.exponent = view(exponent);
  }
  n.text = view(start);
  return true;
}

bool JsonScanner::read_number(JsonNumber& value) {
  const std::size_t start = offset();
  NumberLexeme literal;
  if (!scan_number(literal, JsonErrorKind::EofWhileParsingValue)) return false;
  const auto result = number_value(literal);
  if (const auto* too_large = std::get_if<OutOfRange>(&result)) {
    return fail(JsonErrorKind::NumberOutOfRange, start + too_large->after);
  }
  value = std::get<JsonNumber>(result);
  return true;
}

bool JsonScanner::skip_number() {
  NumberLexeme literal;
  return scan_number(literal, JsonErrorKind::InvalidNumber);
}

// ---- strings

bool JsonScanner::read_string(std::string& decoded) { return scan_string<StringMode::Decode>(&decoded); }
bool JsonScanner::skip_string() { return scan_string<StringMode::Skip>(nullptr); }

// From the opening quote up to and including the closing one. Bytes that are
// not UTF-8 are reported once the string is complete, so that a later
// malformed escape or the end of the text is found first.
template <JsonScanner::StringMode Mode>
bool JsonScanner::scan_string(std::string* decoded) {
  ++cur_;
  bool bad_utf8 = false;
  for (;;) {
    const Byte* const run = cur_;
    skip_plain_run<Mode>(bad_utf8);
    if constexpr (Mode == StringMode::Decode) decoded->append(view(run));
    if (cur_ == end_) return fail(JsonErrorKind::EofWhileParsingString, offset());
    const Byte c = *cur_;
    if (c == '"') {
      ++cur_;
      return !bad_utf8 || fail(JsonErrorKind::InvalidUnicodeCodePoint, offset());
    }
    if (c != '\\') {
      if constexpr (Mode != StringMode::Skip) ++cur_;  // a kept string reports it after itself
      return fail(JsonErrorKind::ControlCharacterInString, offset());
    }
    ++cur_;
    if (!scan_escape<Mode>(decoded)) return false;
  }
}

// Up to the next quote, backslash or control character, or the end.
template <JsonScanner::StringMode Mode>
void JsonScanner::skip_plain_run(bool& bad_utf8) {
  while (cur_ < end_) {
    if (end_ - cur_ >= 8 && plain_ascii_word(cur_)) {
      cur_ += 8;
      continue;
    }
    const Byte c = *cur_;
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++cur_;
    } else if constexpr (Mode == StringMode::Skip) {
      ++cur_;
    } else {
      const Utf8Sequence s = utf8_sequence(cur_, end_);
      bad_utf8 = bad_utf8 || !s.valid;
      cur_ += s.size;
    }
  }
}

// After the backslash.
template <JsonScanner::StringMode Mode>
bool JsonScanner::scan_escape(std::string* decoded) {
  if (cur_ == end_) return fail(JsonErrorKind::EofWhileParsingString, offset());
  const Byte letter = *cur_++;
  if (letter == 'u') return scan_unicode_escape<Mode>(decoded);
  const char c = simple_escape(letter);
  if (c == 0) return fail(JsonErrorKind::InvalidEscape, offset());
  if constexpr (Mode == StringMode::Decode) decoded->push_back(c);
  return true;
}

bool JsonScanner::read_hex4(std::uint32_t& unit) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail(JsonErrorKind::EofWhileParsingString, offset());
  }
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = ascii_hex_value(*cur_++);
    if (h < 0) return fail(JsonErrorKind::InvalidEscape, offset());
    unit = (unit << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// After "\u". A UTF-16 surrogate must come as a leading and a trailing one,
// each as its own escape; together they decode to one code point.
template <JsonScanner::StringMode Mode>
bool JsonScanner::scan_unicode_escape(std::string* decoded) {
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  if constexpr (Mode == StringMode::Skip) return true;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(JsonErrorKind::LoneLeadingSurrogateInHexEscape, offset());
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const Byte expected : {Byte{'\\'}, Byte{'u'}}) {
      if (cur_ == end_) return fail(JsonErrorKind::EofWhileParsingString, offset());
      if (*cur_++ != expected) return fail(JsonErrorKind::UnexpectedEndOfHexEscape, offset());
    }
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(JsonErrorKind::LoneLeadingSurrogateInHexEscape, offset());
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if constexpr (Mode == StringMode::Decode) append_utf8(*decoded, cp);
  return true;
}

}  // namespace orvani::hub
