#include "hub/routes/request_target.h"

#include "hub/text/ascii.h"

namespace orvani::hub {
namespace {

// The length of a leading "scheme://" (scheme = ALPHA *( ALPHA / DIGIT / "+" /
// "-" / "." )), or 0 when `target` does not begin with one.
std::size_t scheme_prefix(std::string_view target) {
  if (target.empty() || !is_ascii_alpha(target.front())) return 0;
  std::size_t i = 1;
  while (i < target.size() && (is_ascii_alpha(target[i]) || is_ascii_digit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i + 3 : 0;
}

// The position of the first byte of `text` that is one of `bytes`, or its
// size. (find_first_of searches `bytes` once per byte of `text`; this runs on
// every request.)
std::size_t find_any(std::string_view text, std::string_view bytes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char byte : bytes) {
      if (text[i] == byte) return i;
    }
  }
  return text.size();
}

}  // namespace

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget parts;
  if (const std::size_t prefix = scheme_prefix(target); prefix != 0) {
    target.remove_prefix(prefix);
    parts.authority = target.substr(0, find_any(target, "/?#"));
    target.remove_prefix(parts.authority->size());
  }
  parts.path = target.substr(0, find_any(target, "?#"));
  return parts;
}

}  // namespace orvani::hub
