#include "service/hub/supervisor/line_assembler.h"

namespace orvani::hub {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The end of the sequence that starts at bytes[i] (not ASCII): past the whole
// character when `complete`, otherwise past its maximal subpart (at least the
// lead byte), which becomes one U+FFFD.
std::size_t sequence_end(std::string_view bytes, std::size_t i, bool& complete) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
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
    complete = false;
    return i + 1;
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
  complete = taken == needed;
  return end;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    const std::size_t end = sequence_end(bytes, i, complete);
    if (!complete) break;
    i = end;
  }
  return i;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    if (valid == bytes.size()) break;
    bool complete = false;
    bytes.remove_prefix(sequence_end(bytes, valid, complete));
    out += REPLACEMENT;
  }
  return out;
}

std::string_view LineAssembler::repaired(std::string_view line) {
  if (valid_utf8_prefix(line) == line.size()) return line;
  repaired_ = repair_utf8(line);
  return repaired_;
}

std::vector<std::string> LineAssembler::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::optional<std::string> LineAssembler::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = repair_utf8(pending_);
  pending_.clear();
  return last;
}

}  // namespace orvani::hub
