#include "service/hub/supervisor/line_assembler.h"

namespace orvani::hub {

std::string repair_utf8(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Allowed range of the first continuation byte, which excludes overlong
    // forms, surrogates and code points above U+10FFFF; later ones are 80..BF.
    int needed = 0;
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
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    int taken = 0;
    while (taken < needed && end < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[end]);
      if (next < lower || next > upper) break;
      ++end;
      ++taken;
      lower = 0x80;
      upper = 0xBF;
    }
    if (taken == needed) {
      out.append(bytes.substr(i, end - i));
    } else {
      out += REPLACEMENT;  // the maximal subpart [i, end) becomes one U+FFFD
    }
    i = end;
  }
  return out;
}

std::vector<std::string> LineAssembler::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  for (std::size_t newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
    pending_.append(chunk.substr(0, newline));
    chunk.remove_prefix(newline + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    lines.push_back(repair_utf8(pending_));
    pending_.clear();
  }
  pending_.append(chunk);
  return lines;
}

std::optional<std::string> LineAssembler::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = repair_utf8(pending_);
  pending_.clear();
  return last;
}

}  // namespace orvani::hub
