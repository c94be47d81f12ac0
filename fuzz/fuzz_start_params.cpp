// Bytes -> parse_start_params.
//
// Accepted bodies: both fields are valid UTF-8; writing the StartParams back
// as JSON (object with plain escapes, object with \u escapes for everything
// outside ASCII and the members reversed, two-element array) and decoding
// again gives the same values; one extra byte after the body is "trailing
// characters" at that byte. Each member other than path and arg is skipped
// whatever its value: replacing that value by another well-formed value of
// the same nesting depth (out-of-range numbers, lone surrogates, bytes that
// are not UTF-8, ...), or every member name inside it by a name of that kind,
// decodes to the same StartParams.
// Refused bodies: the reported line and column lie inside the input, and the
// message is one of the texts clients may see.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "hub/request/start_params.h"
#include "utf8_reference.h"

namespace {

using orvani::fuzz::printable;
using orvani::hub::JsonError;
using orvani::hub::parse_start_params;
using orvani::hub::StartParams;

constexpr std::string_view FIXED_MESSAGES[] = {
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected value",
    "expected ident",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "unexpected end of hex escape",
    "lone leading surrogate in hex escape",
    "recursion limit exceeded",
    "missing field `path`",
    "missing field `arg`",
    "duplicate field `path`",
    "duplicate field `arg`",
    "invalid length 0, expected struct StartParams with 2 elements",
    "invalid length 1, expected struct StartParams with 2 elements",
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool consume_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool consume_suffix(std::string_view& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// "integer `N`": N a 64-bit integer in plain decimal; negative values are
// nonzero ("-0" is a floating-point value).
bool is_integer_text(std::string_view n) {
  const bool negative = consume_prefix(n, "-");
  if (!all_digits(n) || (n.size() > 1 && n[0] == '0')) return false;
  if (negative) {
    std::int64_t value = 0;
    std::string text = "-" + std::string(n);
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && value < 0;
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(n.data(), n.data() + n.size(), value);
  return r.ec == std::errc() && r.ptr == n.data() + n.size();
}

// "floating point `F`": F written positionally with a decimal point.
bool is_float_text(std::string_view f) {
  consume_prefix(f, "-");
  const std::size_t dot = f.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view whole = f.substr(0, dot);
  return all_digits(whole) && (whole.size() == 1 || whole[0] != '0') && all_digits(f.substr(dot + 1));
}

bool is_found_value(std::string_view found, bool top_level) {
  if (found == "null" || found == "boolean `true`" || found == "boolean `false`") return true;
  // The body's own array or object is an accepted form, never a wrong type.
  if (found == "sequence" || found == "map") return !top_level;
  if (consume_prefix(found, "integer `")) return consume_suffix(found, "`") && is_integer_text(found);
  if (consume_prefix(found, "floating point `")) return consume_suffix(found, "`") && is_float_text(found);
  if (consume_prefix(found, "string \"")) return consume_suffix(found, "\"");
  return false;
}

bool is_known_message(std::string_view message) {
  if (std::find(std::begin(FIXED_MESSAGES), std::end(FIXED_MESSAGES), message) != std::end(FIXED_MESSAGES)) return true;
  if (!consume_prefix(message, "invalid type: ")) return false;
  if (consume_suffix(message, ", expected a string")) return is_found_value(message, false);
  if (consume_suffix(message, ", expected struct StartParams")) return is_found_value(message, true);
  return false;
}

void check_position(std::string_view body, const JsonError& error) {
  const auto line_feeds = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  FUZZ_CHECK(error.line >= 1 && error.line <= line_feeds + 1,
             error.text() + "\nbody has " + std::to_string(line_feeds) + " line feeds");
  std::size_t line_start = 0;
  for (std::size_t l = 1; l < error.line; ++l) line_start = body.find('\n', line_start) + 1;
  const std::size_t line_end = std::min(body.find('\n', line_start), body.size());
  FUZZ_CHECK(error.column <= line_end - line_start,
             error.text() + "\nline " + std::to_string(error.line) + " has " +
                 std::to_string(line_end - line_start) + " bytes");
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 0xF]);
}

// `text` (valid UTF-8) as a JSON string. With `ascii_only`, everything outside
// printable ASCII is written as \u escapes, supplementary characters as
// surrogate pairs.
std::string json_string(std::string_view text, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
    } else if (c < 0x80 || !ascii_only) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::uint32_t cp = c & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      if (cp >= 0x10000) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i += length;
    }
  }
  out.push_back('"');
  return out;
}

void check_round_trip(std::string_view body, const StartParams& params) {
  FUZZ_CHECK(orvani::fuzz::is_valid_utf8(params.path), "path " + printable(params.path));
  FUZZ_CHECK(orvani::fuzz::is_valid_utf8(params.arg), "arg " + printable(params.arg));

  const std::string encodings[] = {
      "{\"path\":" + json_string(params.path, false) + ",\"arg\":" + json_string(params.arg, false) + "}",
      "{\"arg\":" + json_string(params.arg, true) + ",\"path\":" + json_string(params.path, true) + "}",
      "[" + json_string(params.path, false) + "," + json_string(params.arg, false) + "]",
  };
  for (const std::string& encoded : encodings) {
    const auto again = parse_start_params(encoded);
    const auto* error = std::get_if<JsonError>(&again);
    FUZZ_CHECK(error == nullptr, "re-encoded " + printable(encoded) + " refused: " + error->text());
    FUZZ_CHECK(std::get<StartParams>(again) == params,
               "re-encoded " + printable(encoded) + " decodes to path " +
                   printable(std::get<StartParams>(again).path) + " arg " +
                   printable(std::get<StartParams>(again).arg));
  }

  const std::string extended = std::string(body) + "x";
  const auto trailing = parse_start_params(extended);
  const auto* error = std::get_if<JsonError>(&trailing);
  const std::size_t last_line_start = extended.rfind('\n') + 1;  // npos + 1 == 0
  const JsonError expected{"trailing characters",
                           1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')),
                           extended.size() - last_line_start};
  FUZZ_CHECK(error != nullptr && *error == expected,
             "body + \"x\": " + (error ? error->text() : std::string("accepted")) + ", expected " + expected.text());
}

// The body's own members, found in a body that decoded (so well-formed).
struct Member {
  std::string_view name;  // raw, between the quotes
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  int depth = 0;  // arrays and objects nested in the value, itself included
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_whitespace(std::string_view s, std::size_t i) {
  while (i < s.size() && is_json_whitespace(s[i])) ++i;
  return i;
}

// i at the opening quote; the index after the closing quote.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// i at the first byte of a value; the index after it, and its depth.
std::size_t value_end(std::string_view s, std::size_t i, int& depth) {
  depth = 0;
  int open = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (open == 0 && (c == ',' || c == '}' || c == ']' || is_json_whitespace(c))) return i;  // after a scalar
    if (c == '"') {
      i = string_end(s, i);
    } else {
      if (c == '[' || c == '{') depth = std::max(depth, ++open);
      if (c == ']' || c == '}') --open;
      ++i;
    }
    if (open == 0 && (c == '"' || c == ']' || c == '}')) return i;
  }
  return i;
}

std::vector<Member> object_members(std::string_view body) {
  std::vector<Member> members;
  std::size_t i = skip_whitespace(body, 0);
  if (i == body.size() || body[i] != '{') return members;
  i = skip_whitespace(body, i + 1);
  while (i < body.size() && body[i] == '"') {
    Member m;
    const std::size_t name_end = string_end(body, i);
    m.name = body.substr(i + 1, name_end - i - 2);
    m.value_begin = skip_whitespace(body, skip_whitespace(body, name_end) + 1);  // past ':'
    m.value_end = value_end(body, m.value_begin, m.depth);
    members.push_back(m);
    i = skip_whitespace(body, m.value_end);
    if (i < body.size() && body[i] == ',') i = skip_whitespace(body, i + 1);
  }
  return members;
}

// True when the raw member name decodes to "path" or "arg". Both are ASCII,
// so any escape naming a code unit beyond ASCII rules them out.
bool names_kept_member(std::string_view raw) {
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      name.push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    if (e != 'u') {
      name.push_back(e);  // the decoded form is irrelevant unless it is a letter
      continue;
    }
    unsigned unit = 0;
    std::from_chars(raw.data() + i + 1, raw.data() + i + 5, unit, 16);
    i += 4;
    if (unit >= 0x80) return false;
    name.push_back(static_cast<char>(unit));
  }
  return name == "path" || name == "arg";
}

// Well-formed scalars that a kept value would refuse or read differently.
constexpr std::string_view SKIPPABLE_SCALARS[] = {
    "1e400", "-1e400", "18446744073709551616", "-9223372036854775809", "1e-99999999999", "1E+99999999999",
    "1" "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
    "-0.0e-0", "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"\\uD800\"", "\"\\uDBFF\\uDBFF\"",
    "\"\xff\xfe\"", "\"\xed\xa0\x80\xc0\x80\"", "\"\xf4\x90\x80\x80 \x7f\"", "\"\\\"\\/\\b\\u0000\"",
    "true", "null", "\"\"",
};

// Well-formed member names that a kept member name would refuse or read
// differently; inside a skipped object they are skipped like its strings.
constexpr std::string_view SKIPPABLE_NAMES[] = {
    "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"\\uDBFF\\uDBFF\"", "\"\\uD800\"", "\"\xe8\"", "\"\xff\xfe\"",
    "\"\xed\xa0\x80\"", "\"path\"", "\"arg\"", "\"\"",
};

// A value of exactly `depth` nested arrays and objects around `scalar`.
// `shape` picks arrays, objects or both alternating, and the member names.
std::string nest(std::string_view scalar, int depth, std::size_t shape) {
  const std::string_view name = SKIPPABLE_NAMES[shape % std::size(SKIPPABLE_NAMES)];
  std::string open, close;
  for (int level = 0; level < depth; ++level) {
    const bool array = shape % 3 == 0 || (shape % 3 == 2 && level % 2 == 0);
    if (array) {
      open += level % 2 ? "[ " : "[0,";
      close.insert(0, "]");
    } else {
      open += level % 2 ? "{" + std::string(name) + ": " : "{\"\\u00e9\":0," + std::string(name) + ":";
      close.insert(0, " }");
    }
  }
  return open + std::string(scalar) + close;
}

// The member names (quotes included, as [begin, end) offsets into `s`) of
// every object inside the well-formed value s[begin, end).
std::vector<std::pair<std::size_t, std::size_t>> names_inside(std::string_view s, std::size_t begin,
                                                              std::size_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> names;
  std::vector<char> open;    // the brackets around the place
  bool expect_name = false;  // at a name's place in an object
  for (std::size_t i = begin; i < end;) {
    const char c = s[i];
    if (is_json_whitespace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      const std::size_t after = string_end(s, i);
      if (expect_name) names.emplace_back(i, after);
      expect_name = false;
      i = after;
      continue;
    }
    if (c == '{' || c == '[') open.push_back(c);
    if (c == '}' || c == ']') open.pop_back();
    expect_name = (c == '{' || c == ',') && !open.empty() && open.back() == '{';
    ++i;
  }
  return names;
}

void check_skipped_members(std::string_view body, const StartParams& params) {
  const std::vector<Member> members = object_members(body);
  std::size_t checked = 0;
  for (const Member& m : members) {
    if (names_kept_member(m.name)) continue;
    if (++checked > 4) break;  // a few members keep the target fast
    for (std::size_t k = 0; k < std::size(SKIPPABLE_SCALARS); ++k) {
      const std::string replaced = std::string(body.substr(0, m.value_begin)) +
                                   nest(SKIPPABLE_SCALARS[k], m.depth, k) + std::string(body.substr(m.value_end));
      const auto result = parse_start_params(replaced);
      const auto* error = std::get_if<JsonError>(&result);
      FUZZ_CHECK(error == nullptr, "skipped value replaced: " + printable(replaced) + " refused: " + error->text());
      FUZZ_CHECK(std::get<StartParams>(result) == params,
                 "skipped value replaced: " + printable(replaced) + " decodes to other values");
    }
    const auto names = names_inside(body, m.value_begin, m.value_end);
    if (names.empty()) continue;
    for (const std::string_view name : SKIPPABLE_NAMES) {
      std::string renamed(body);
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        renamed.replace(it->first, it->second - it->first, name);
      }
      const auto result = parse_start_params(renamed);
      const auto* error = std::get_if<JsonError>(&result);
      FUZZ_CHECK(error == nullptr, "names in a skipped value replaced: " + printable(renamed) + " refused: " +
                                       error->text());
      FUZZ_CHECK(std::get<StartParams>(result) == params,
                 "names in a skipped value replaced: " + printable(renamed) + " decodes to other values");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = parse_start_params(body);
  if (const auto* error = std::get_if<JsonError>(&result)) {
    FUZZ_CHECK(is_known_message(error->message), "message " + printable(error->message));
    check_position(body, *error);
  } else {
    check_round_trip(body, std::get<StartParams>(result));
    check_skipped_members(body, std::get<StartParams>(result));
  }
  return 0;
}
