#include "hub/text/utf8.h"

namespace orvani::hub {

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Sequence s = utf8_sequence(p, end);
    if (!s.valid) break;
    p += s.size;
  }
  return static_cast<std::size_t>(p - begin);
}

std::string repair_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    if (valid == bytes.size()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + valid;
    bytes.remove_prefix(valid + utf8_sequence(p, p + (bytes.size() - valid)).size);
    out += REPLACEMENT;
  }
  return out;
}

}  // namespace orvani::hub
