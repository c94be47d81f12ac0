#include "hub/request/json_error.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <variant>

#include "hub/text/utf8.h"

namespace orvani::hub {
namespace {

struct KindText {
  JsonErrorKind kind;
  std::string_view text;
};

constexpr KindText MESSAGES[] = {
    {JsonErrorKind::EofWhileParsingValue, "EOF while parsing a value"},
    {JsonErrorKind::EofWhileParsingObject, "EOF while parsing an object"},
    {JsonErrorKind::EofWhileParsingList, "EOF while parsing a list"},
    {JsonErrorKind::EofWhileParsingString, "EOF while parsing a string"},
    {JsonErrorKind::ExpectedValue, "expected value"},
    {JsonErrorKind::ExpectedIdent, "expected ident"},
    {JsonErrorKind::ExpectedColon, "expected `:`"},
    {JsonErrorKind::ExpectedObjectCommaOrEnd, "expected `,` or `}`"},
    {JsonErrorKind::ExpectedListCommaOrEnd, "expected `,` or `]`"},
    {JsonErrorKind::KeyMustBeAString, "key must be a string"},
    {JsonErrorKind::TrailingComma, "trailing comma"},
    {JsonErrorKind::TrailingCharacters, "trailing characters"},
    {JsonErrorKind::InvalidEscape, "invalid escape"},
    {JsonErrorKind::InvalidNumber, "invalid number"},
    {JsonErrorKind::NumberOutOfRange, "number out of range"},
    {JsonErrorKind::InvalidUnicodeCodePoint, "invalid unicode code point"},
    {JsonErrorKind::ControlCharacterInString, "control character (\\u0000-\\u001F) found while parsing a string"},
    {JsonErrorKind::UnexpectedEndOfHexEscape, "unexpected end of hex escape"},
    {JsonErrorKind::LoneLeadingSurrogateInHexEscape, "lone leading surrogate in hex escape"},
    {JsonErrorKind::RecursionLimitExceeded, "recursion limit exceeded"},
    {JsonErrorKind::MissingField, "missing field `{}`"},
    {JsonErrorKind::DuplicateField, "duplicate field `{}`"},
    {JsonErrorKind::InvalidType, "invalid type: {}, expected {}"},
    {JsonErrorKind::InvalidLength, "invalid length {}, expected struct StartParams with 2 elements"},
};

struct FoundText {
  JsonFound found;
  std::string_view text;
};

constexpr FoundText FOUND[] = {
    {JsonFound::Null, "null"},
    {JsonFound::True, "boolean `true`"},
    {JsonFound::False, "boolean `false`"},
    {JsonFound::Sequence, "sequence"},
    {JsonFound::Map, "map"},
};
constexpr std::string_view FOUND_INTEGER = "integer `{}`";
constexpr std::string_view FOUND_FLOAT = "floating point `{}`";
constexpr std::string_view FOUND_STRING = "string {}";

// Each table is indexed by its enumeration.
constexpr bool messages_in_order() {
  for (std::size_t i = 0; i < std::size(MESSAGES); ++i) {
    if (static_cast<std::size_t>(MESSAGES[i].kind) != i) return false;
  }
  return std::size(MESSAGES) == static_cast<std::size_t>(JsonErrorKind::InvalidLength) + 1;
}
constexpr bool found_in_order() {
  for (std::size_t i = 0; i < std::size(FOUND); ++i) {
    if (static_cast<std::size_t>(FOUND[i].found) != i) return false;
  }
  return std::size(FOUND) == static_cast<std::size_t>(JsonFound::Map) + 1;
}
static_assert(messages_in_order() && found_in_order());

// `form` with each "{}" replaced by the next of `args`.
std::string fill(std::string_view form, std::initializer_list<std::string_view> args) {
  std::string out;
  const auto* arg = args.begin();
  for (std::size_t hole = form.find("{}"); hole != std::string_view::npos && arg != args.end();
       hole = form.find("{}")) {
    out.append(form.substr(0, hole)).append(*arg++);
    form.remove_prefix(hole + 2);
  }
  return out.append(form);
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  char digits[8];
  const auto r = std::to_chars(digits, digits + sizeof digits, cp, 16);
  out.append("\\u{").append(digits, r.ptr).push_back('}');
}

// The decoded (valid UTF-8) string in double quotes, with quotes, backslashes
// and control characters (C0, DEL, C1) escaped.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_size(c);
      const std::uint32_t two_byte = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      if (n == 2 && two_byte <= 0x9F) {
        append_hex_escape(out, two_byte);  // U+0080..U+009F
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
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

}  // namespace

std::string json_message(JsonErrorKind kind, std::initializer_list<std::string_view> args) {
  return fill(MESSAGES[static_cast<std::size_t>(kind)].text, args);
}

std::string describe(JsonFound found) { return std::string(FOUND[static_cast<std::size_t>(found)].text); }

std::string describe(const JsonNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return fill(FOUND_INTEGER, {std::to_string(*u)});
  if (const auto* i = std::get_if<std::int64_t>(&number)) return fill(FOUND_INTEGER, {std::to_string(*i)});
  return fill(FOUND_FLOAT, {format_float(std::get<double>(number))});
}

std::string describe_string(std::string_view decoded) { return fill(FOUND_STRING, {quoted(decoded)}); }

std::string JsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace orvani::hub
