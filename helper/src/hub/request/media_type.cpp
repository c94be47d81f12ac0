#include "hub/request/media_type.h"

#include <cstddef>

#include "hub/text/ascii.h"

namespace orvani::hub {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_ows(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_ows(s[pos])) ++pos;
  return pos;
}

std::size_t token_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_token_char(s[pos])) ++pos;
  return pos;
}

// pos is at the opening quote. Returns the index after the closing quote, or 0
// when the quoted string is not closed or holds a character it may not hold.
std::size_t quoted_string_end(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '"') return pos + 1;
    if (c == '\\') {
      if (pos + 1 >= s.size()) return 0;
      pos += 2;
      continue;
    }
    ++pos;
  }
  return 0;
}

}  // namespace

bool is_json_media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  std::string_view s = *content_type;

  // Only tab and visible ASCII; this also keeps every later check byte-based.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }

  // Whitespace around a field value is not part of it, whether or not the
  // HTTP layer has trimmed it already.
  std::size_t first = skip_ows(s, 0);
  std::size_t last = s.size();
  while (last > first && is_ows(s[last - 1])) --last;
  s = s.substr(first, last - first);

  const std::size_t type_end = token_end(s, 0);
  if (type_end == 0 || type_end >= s.size() || s[type_end] != '/') return false;
  const std::size_t subtype_begin = type_end + 1;
  const std::size_t subtype_end = token_end(s, subtype_begin);
  if (subtype_end == subtype_begin) return false;

  // parameters = *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
  std::size_t pos = subtype_end;
  for (;;) {
    pos = skip_ows(s, pos);
    if (pos == s.size()) break;
    if (s[pos] != ';') return false;
    pos = skip_ows(s, pos + 1);
    if (pos == s.size()) break;
    if (s[pos] == ';') continue;
    const std::size_t name_end = token_end(s, pos);
    if (name_end == pos || name_end >= s.size() || s[name_end] != '=') return false;
    pos = name_end + 1;
    if (pos < s.size() && s[pos] == '"') {
      pos = quoted_string_end(s, pos);
      if (pos == 0) return false;
    } else {
      const std::size_t value_end = token_end(s, pos);
      if (value_end == pos) return false;
      pos = value_end;
    }
  }

  // The subtype compared is the part before a structured-syntax suffix ("+...").
  std::string_view subtype = s.substr(subtype_begin, subtype_end - subtype_begin);
  subtype = subtype.substr(0, subtype.find('+'));
  return equals_ignoring_ascii_case(s.substr(0, type_end), "application") &&
         equals_ignoring_ascii_case(subtype, "json");
}

}  // namespace orvani::hub
