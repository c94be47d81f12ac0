#include "service/hub/request/start_params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace orvani::hub {
namespace {

// Malformed-JSON kinds and the texts clients see for them.
enum class Syntax : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingObject,
  EofWhileParsingList,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedObjectCommaOrEnd,
  ExpectedListCommaOrEnd,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  UnexpectedEndOfHexEscape,
  LoneLeadingSurrogateInHexEscape,
  RecursionLimitExceeded,
};

std::string_view message_of(Syntax kind) {
  switch (kind) {
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::ExpectedValue: return "expected value";
    case Syntax::ExpectedIdent: return "expected ident";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

// Messages about a well-formed value that does not fit StartParams.
std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(found).append(", expected ").append(expected);
  return text;
}
std::string invalid_length_message(std::size_t count) {
  return "invalid length " + std::to_string(count) + ", expected struct StartParams with 2 elements";
}
std::string missing_field_message(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field_message(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}
constexpr std::string_view EXPECTED_STRING = "a string";
constexpr std::string_view EXPECTED_STRUCT = "struct StartParams";

// Arrays and objects nest at most this deep, the body's own value included.
constexpr int MAX_DEPTH = 127;

using Byte = unsigned char;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when none of the 8 bytes at p ends a plain run inside a string:
// no '"', no '\\', no control character and no byte of a multi-byte sequence.
bool plain_ascii_word(const Byte* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGH) != 0; };
  if ((w & HIGH) != 0) return false;
  if (((w - ONES * 0x20) & ~w & HIGH) != 0) return false;  // a byte below 0x20
  return !has_zero_byte(w ^ (ONES * '"')) && !has_zero_byte(w ^ (ONES * '\\'));
}

// Length of the well-formed UTF-8 sequence at p (p[0] >= 0x80), or 0.
std::size_t utf8_sequence_length(const Byte* p, const Byte* end) {
  const Byte b0 = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [](Byte b) { return b >= 0x80 && b <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const Byte lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const Byte hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const Byte lo = b0 == 0xF0 ? 0x90 : 0x80;
    const Byte hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, cp, 16);
  out.append("\\u{").append(digits, r.ptr).push_back('}');
}

// The decoded (valid UTF-8) string in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted_for_message(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<Byte>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\0': out.append("\\0"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n == 2) {
      const std::uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<Byte>(s[i + 1]) & 0x3Fu);
      if (cp <= 0x9F) {  // C1 control characters
        append_hex_escape(out, cp);
        i += n;
        continue;
      }
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

// Shortest round-trip digits, written out in positional notation (never with
// an exponent), with ".0" when the result has no decimal point.
std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    out.append(digits).append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0').append(".0");
  } else {
    const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    out.append(digits, 0, int_len).append(".").append(digits, int_len, std::string::npos);
  }
  return out;
}

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + format_float(n.f) + "`";
  }
  return "";
}

// One pass over the body. Every read is bounds-checked against end_; the
// position of an error is kept as a byte index and turned into line and
// column only when decoding fails.
class Reader {
 public:
  explicit Reader(std::string_view body)
      : begin_(reinterpret_cast<const Byte*>(body.data())),
        cur_(begin_),
        end_(begin_ + body.size()) {}

  std::variant<StartParams, JsonError> read() {
    StartParams params;
    if (!read_top(params)) return error();
    if (skip_whitespace() >= 0) {
      fail_peeked(Syntax::TrailingCharacters);
      return error();
    }
    return params;
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(cur_ - begin_); }
  // The position that includes the next byte, which was looked at but not consumed.
  std::size_t peeked() const { return consumed() + (cur_ < end_ ? 1 : 0); }
  int peek() const { return cur_ < end_ ? *cur_ : -1; }

  bool fail(std::string message, std::size_t at) {
    message_ = std::move(message);
    error_at_ = at;
    return false;
  }
  bool fail_consumed(Syntax kind) { return fail(std::string(message_of(kind)), consumed()); }
  bool fail_peeked(Syntax kind) { return fail(std::string(message_of(kind)), peeked()); }

  JsonError error() const {
    const Byte* at = begin_ + error_at_;
    JsonError e;
    e.message = message_;
    e.line = 1 + static_cast<std::size_t>(std::count(begin_, at, Byte{'\n'}));
    const Byte* line_start = at;
    while (line_start > begin_ && line_start[-1] != '\n') --line_start;
    e.column = static_cast<std::size_t>(at - line_start);
    return e;
  }

  // Skips JSON whitespace; returns the next byte without consuming it, or -1 at the end.
  int skip_whitespace() {
    while (cur_ < end_) {
      const Byte c = *cur_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++cur_;
    }
    return -1;
  }

  bool read_top(StartParams& params) {
    const int c = skip_whitespace();
    if (c < 0) return fail_peeked(Syntax::EofWhileParsingValue);
    if (c == '{') {
      ++cur_;
      return read_object(params);
    }
    if (c == '[') {
      ++cur_;
      return read_array(params);
    }
    return fail_invalid_type(EXPECTED_STRUCT);
  }

  // A well-formed body that does not fit StartParams is reported once the
  // reader has moved on to the closing bracket of the body's value: past the
  // whitespace, and past the bracket itself when it comes next.
  bool fail_in_body(std::string message, Byte close) {
    if (skip_whitespace() == close) ++cur_;
    return fail(std::move(message), consumed());
  }

  bool read_object(StartParams& params) {
    bool have_path = false;
    bool have_arg = false;
    bool first = true;
    for (;;) {
      int c = skip_whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++cur_;
        c = skip_whitespace();
      } else if (c < 0) {
        return fail_peeked(Syntax::EofWhileParsingObject);
      } else if (first) {
        first = false;
      } else {
        return fail_peeked(Syntax::ExpectedObjectCommaOrEnd);
      }
      if (c != '"') {
        if (c == '}') return fail_peeked(Syntax::TrailingComma);
        if (c < 0) return fail_peeked(Syntax::EofWhileParsingValue);
        return fail_peeked(Syntax::KeyMustBeAString);
      }
      ++cur_;
      key_.clear();
      if (!read_string<true>(&key_)) return false;

      std::string* target = nullptr;
      if (key_ == "path") {
        if (have_path) return fail_in_body(duplicate_field_message("path"), '}');
        have_path = true;
        target = &params.path;
      } else if (key_ == "arg") {
        if (have_arg) return fail_in_body(duplicate_field_message("arg"), '}');
        have_arg = true;
        target = &params.arg;
      }
      if (!read_colon()) return false;
      if (target != nullptr) {
        if (!read_string_value(*target)) return false;
      } else if (!skip_value(1)) {
        return false;
      }
    }
    if (!have_path) return fail_in_body(missing_field_message("path"), '}');
    if (!have_arg) return fail_in_body(missing_field_message("arg"), '}');
    ++cur_;
    return true;
  }

  bool read_array(StartParams& params) {
    std::string* const slots[2] = {&params.path, &params.arg};
    for (std::size_t i = 0; i < 2; ++i) {
      int c = skip_whitespace();
      if (c == ']') return fail_in_body(invalid_length_message(i), ']');
      if (c == ',' && i > 0) {
        ++cur_;
        c = skip_whitespace();
      } else if (c < 0) {
        return fail_peeked(Syntax::EofWhileParsingList);
      } else if (i > 0) {
        return fail_peeked(Syntax::ExpectedListCommaOrEnd);
      }
      if (c == ']') return fail_peeked(Syntax::TrailingComma);
      if (c < 0) return fail_peeked(Syntax::EofWhileParsingValue);
      if (!read_string_value(*slots[i])) return false;
    }
    int c = skip_whitespace();
    if (c == ']') {
      ++cur_;
      return true;
    }
    if (c == ',') {
      ++cur_;
      c = skip_whitespace();
      return fail_peeked(c == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
    }
    if (c < 0) return fail_peeked(Syntax::EofWhileParsingList);
    return fail_peeked(Syntax::TrailingCharacters);
  }

  bool read_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
      ++cur_;
      return true;
    }
    return fail_peeked(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
  }

  bool read_string_value(std::string& out) {
    const int c = skip_whitespace();
    if (c < 0) return fail_peeked(Syntax::EofWhileParsingValue);
    if (c != '"') return fail_invalid_type(EXPECTED_STRING);
    ++cur_;
    out.clear();
    return read_string<true>(&out);
  }

  // The value ahead is of the wrong kind. Scalars are read whole first (their
  // own syntax errors win); arrays and objects are reported before their bracket.
  bool fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
      case 'n':
        ++cur_;
        if (!read_literal("ull")) return false;
        found = "null";
        break;
      case 't':
        ++cur_;
        if (!read_literal("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++cur_;
        if (!read_literal("alse")) return false;
        found = "boolean `false`";
        break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number n;
        if (!read_number(&n)) return false;
        found = describe(n);
        break;
      }
      case '"': {
        ++cur_;
        std::string s;
        if (!read_string<true>(&s)) return false;
        found = "string " + quoted_for_message(s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: return fail_peeked(Syntax::ExpectedValue);
    }
    return fail(invalid_type_message(found, expected), consumed());
  }

  // The first letter of the literal has been consumed.
  bool read_literal(std::string_view rest) {
    for (const char expected : rest) {
      if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingValue);
      if (*cur_++ != static_cast<Byte>(expected)) return fail_consumed(Syntax::ExpectedIdent);
    }
    return true;
  }

  // At '-' or a digit: a number whose value is shown in a message.
  bool read_number(Number* out) {
    const Byte* const start = cur_;
    const bool negative = *cur_ == '-';
    if (negative) ++cur_;
    if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingValue);

    const Byte first = *cur_++;
    std::uint64_t significand = 0;
    bool is_float = false;
    bool zero_mantissa = true;
    // Decimal exponent of the first nonzero mantissa digit, before the 'e' part.
    std::int64_t magnitude = 0;
    if (first == '0') {
      if (is_digit(peek())) return fail_peeked(Syntax::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      zero_mantissa = false;
      significand = first - '0';
      while (is_digit(peek())) {
        const std::uint64_t digit = *cur_ - '0';
        if (!is_float) {
          if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            is_float = true;  // beyond u64: read as a float
          } else {
            significand = significand * 10 + digit;
          }
        }
        ++magnitude;
        ++cur_;
      }
    } else {
      return fail_consumed(Syntax::InvalidNumber);
    }

    if (peek() == '.') {
      ++cur_;
      if (!is_digit(peek())) {
        return fail_peeked(cur_ < end_ ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue);
      }
      std::int64_t fraction_digit = 0;
      while (is_digit(peek())) {
        --fraction_digit;
        if (zero_mantissa && *cur_ != '0') {
          zero_mantissa = false;
          magnitude = fraction_digit;
        }
        ++cur_;
      }
      is_float = true;
    }

    if (peek() == 'e' || peek() == 'E') {
      ++cur_;
      bool negative_exponent = false;
      if (peek() == '+' || peek() == '-') {
        negative_exponent = *cur_ == '-';
        ++cur_;
      }
      if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingValue);
      const Byte e0 = *cur_++;
      if (!is_digit(e0)) return fail_consumed(Syntax::InvalidNumber);
      std::int32_t exponent = e0 - '0';
      while (is_digit(peek())) {
        const int digit = *cur_++ - '0';
        constexpr std::int32_t LIMIT = std::numeric_limits<std::int32_t>::max();
        if (exponent > LIMIT / 10 || (exponent == LIMIT / 10 && digit > LIMIT % 10)) {
          // An exponent this large means infinity or zero.
          if (!zero_mantissa && !negative_exponent) return fail_consumed(Syntax::NumberOutOfRange);
          while (is_digit(peek())) ++cur_;
          *out = float_number(negative ? -0.0 : 0.0);
          return true;
        }
        exponent = exponent * 10 + digit;
      }
      magnitude += negative_exponent ? -static_cast<std::int64_t>(exponent) : exponent;
      is_float = true;
    }

    if (!is_float) {
      if (!negative) {
        out->kind = Number::Kind::Unsigned;
        out->u = significand;
      } else if (significand == 0) {
        *out = float_number(-0.0);
      } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out->kind = Number::Kind::Signed;
        out->i = static_cast<std::int64_t>(0 - significand);
      } else {
        return convert_float(start, negative, magnitude, out);
      }
      return true;
    }
    if (zero_mantissa) {
      *out = float_number(negative ? -0.0 : 0.0);
      return true;
    }
    return convert_float(start, negative, magnitude, out);
  }

  static Number float_number(double value) {
    Number n;
    n.kind = Number::Kind::Float;
    n.f = value;
    return n;
  }

  // [start, cur_) is a well-formed JSON number with a nonzero mantissa whose
  // leading digit has the decimal exponent `magnitude`.
  bool convert_float(const Byte* start, bool negative, std::int64_t magnitude, Number* out) {
    double value = 0;
    const auto* first = reinterpret_cast<const char*>(start);
    const auto* last = reinterpret_cast<const char*>(cur_);
    const auto r = std::from_chars(first, last, value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large (infinity) or too small (rounds to zero).
      value = magnitude > 0 ? std::numeric_limits<double>::infinity() : (negative ? -0.0 : 0.0);
    }
    if (std::isinf(value)) return fail_consumed(Syntax::NumberOutOfRange);
    *out = float_number(value);
    return true;
  }

  // At '-' or a digit of a skipped value: only the grammar is checked, not the
  // range. Where a digit is required, the end of the body is "invalid number"
  // too.
  bool skip_number() {
    if (*cur_ == '-') ++cur_;
    if (cur_ == end_) return fail_consumed(Syntax::InvalidNumber);
    const Byte first = *cur_++;
    if (first == '0') {
      if (is_digit(peek())) return fail_peeked(Syntax::InvalidNumber);
    } else if (is_digit(first)) {
      while (is_digit(peek())) ++cur_;
    } else {
      return fail_consumed(Syntax::InvalidNumber);
    }
    if (peek() == '.') {
      ++cur_;
      if (!is_digit(peek())) return fail_peeked(Syntax::InvalidNumber);
      while (is_digit(peek())) ++cur_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++cur_;
      if (peek() == '+' || peek() == '-') ++cur_;
      if (cur_ == end_) return fail_consumed(Syntax::InvalidNumber);
      if (!is_digit(*cur_++)) return fail_consumed(Syntax::InvalidNumber);
      while (is_digit(peek())) ++cur_;
    }
    return true;
  }

  // A skipped string whose opening quote has been consumed, up to and
  // including its closing quote. Escapes keep their grammar (a \u escape needs
  // four hex digits) but the code unit they name is not checked, nor are raw
  // bytes checked for UTF-8. A control character is reported before itself.
  bool skip_string() {
    for (;;) {
      while (cur_ < end_) {
        if (end_ - cur_ >= 8 && plain_ascii_word(cur_)) {
          cur_ += 8;
          continue;
        }
        const Byte c = *cur_;
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++cur_;
      }
      if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingString);
      const Byte c = *cur_;
      if (c < 0x20) return fail_consumed(Syntax::ControlCharacterInString);
      ++cur_;
      if (c == '"') return true;
      if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingString);
      switch (*cur_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t ignored = 0;
          if (!read_hex4(ignored)) return false;
          break;
        }
        default:
          return fail_consumed(Syntax::InvalidEscape);
      }
    }
  }

  // Validates (and with Store, decodes into *out) a string whose opening quote
  // has been consumed, up to and including its closing quote.
  template <bool Store>
  bool read_string(std::string* out) {
    bool bad_utf8 = false;
    const Byte* segment = cur_;
    for (;;) {
      while (cur_ < end_) {
        if (end_ - cur_ >= 8 && plain_ascii_word(cur_)) {
          cur_ += 8;
          continue;
        }
        const Byte c = *cur_;
        if (c < 0x80) {
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++cur_;
          continue;
        }
        const std::size_t n = utf8_sequence_length(cur_, end_);
        if (n == 0) {
          bad_utf8 = true;  // reported once the string is complete
          ++cur_;
        } else {
          cur_ += n;
        }
      }
      if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingString);
      if constexpr (Store) out->append(reinterpret_cast<const char*>(segment), static_cast<std::size_t>(cur_ - segment));
      const Byte c = *cur_++;
      if (c == '"') {
        if (bad_utf8) return fail_consumed(Syntax::InvalidUnicodeCodePoint);
        return true;
      }
      if (c != '\\') return fail_consumed(Syntax::ControlCharacterInString);
      if (!read_escape<Store>(out)) return false;
      segment = cur_;
    }
  }

  // The backslash has been consumed.
  template <bool Store>
  bool read_escape(std::string* out) {
    if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingString);
    char decoded;
    switch (*cur_++) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': return read_unicode_escape<Store>(out);
      default: return fail_consumed(Syntax::InvalidEscape);
    }
    if constexpr (Store) out->push_back(decoded);
    return true;
  }

  bool read_hex4(std::uint32_t& value) {
    if (end_ - cur_ < 4) {
      cur_ = end_;
      return fail_consumed(Syntax::EofWhileParsingString);
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(*cur_++);
      if (h < 0) return fail_consumed(Syntax::InvalidEscape);
      value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // "\u" has been consumed. UTF-16 surrogates must come as a leading and a
  // trailing one, each as its own escape; they decode to one code point.
  template <bool Store>
  bool read_unicode_escape(std::string* out) {
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_consumed(Syntax::LoneLeadingSurrogateInHexEscape);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (const Byte expected : {Byte{'\\'}, Byte{'u'}}) {
        if (cur_ == end_) return fail_consumed(Syntax::EofWhileParsingString);
        if (*cur_++ != expected) return fail_consumed(Syntax::UnexpectedEndOfHexEscape);
      }
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_consumed(Syntax::LoneLeadingSurrogateInHexEscape);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if constexpr (Store) append_utf8(*out, cp);
    return true;
  }

  // Checks one JSON value of any shape and discards it. `depth` is the number
  // of arrays and objects that already enclose it. No recursion: open arrays
  // and objects are kept in frames_.
  bool skip_value(int depth) {
    int open = 0;
    int c = 0;
    enum class Next : std::uint8_t { Value, Key, AfterValue } next = Next::Value;
    for (;;) {
      switch (next) {
        case Next::Value:
          c = skip_whitespace();
          switch (c) {
            case -1: return fail_peeked(Syntax::EofWhileParsingValue);
            case '[':
            case '{':
              if (depth + open + 1 > MAX_DEPTH) return fail_peeked(Syntax::RecursionLimitExceeded);
              ++cur_;
              frames_[open++] = static_cast<Byte>(c);
              c = skip_whitespace();
              if (c == (frames_[open - 1] == '[' ? ']' : '}')) {
                ++cur_;
                --open;
                next = Next::AfterValue;
              } else if (c < 0) {
                return fail_peeked(frames_[open - 1] == '[' ? Syntax::EofWhileParsingList
                                                           : Syntax::EofWhileParsingObject);
              } else {
                next = frames_[open - 1] == '[' ? Next::Value : Next::Key;
              }
              continue;
            case 'n':
              ++cur_;
              if (!read_literal("ull")) return false;
              break;
            case 't':
              ++cur_;
              if (!read_literal("rue")) return false;
              break;
            case 'f':
              ++cur_;
              if (!read_literal("alse")) return false;
              break;
            case '"':
              ++cur_;
              if (!skip_string()) return false;
              break;
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
              if (!skip_number()) return false;
              break;
            default:
              return fail_peeked(Syntax::ExpectedValue);
          }
          next = Next::AfterValue;
          continue;

        case Next::Key:
          // c is the first byte of the key, already looked at.
          if (c != '"') return fail_peeked(Syntax::KeyMustBeAString);
          ++cur_;
          if (!read_string<false>(nullptr)) return false;  // member names are checked in full
          if (!read_colon()) return false;
          next = Next::Value;
          continue;

        case Next::AfterValue: {
          if (open == 0) return true;
          const bool in_list = frames_[open - 1] == '[';
          c = skip_whitespace();
          if (c == (in_list ? ']' : '}')) {
            ++cur_;
            --open;
            continue;
          }
          if (c == ',') {
            ++cur_;
            // A closing bracket here is not a value ("expected value") or not a
            // key ("key must be a string"): no "trailing comma" inside a skipped value.
            c = skip_whitespace();
            if (c < 0) return fail_peeked(Syntax::EofWhileParsingValue);
            next = in_list ? Next::Value : Next::Key;
            continue;
          }
          if (c < 0) {
            return fail_peeked(in_list ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject);
          }
          return fail_peeked(in_list ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd);
        }
      }
    }
  }

  const Byte* begin_;
  const Byte* cur_;
  const Byte* end_;
  std::string message_;
  std::size_t error_at_ = 0;
  std::string key_;
  Byte frames_[MAX_DEPTH] = {};
};

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::variant<StartParams, JsonError> parse_start_params(std::string_view body) {
  return Reader(body).read();
}

}  // namespace orvani::hub
