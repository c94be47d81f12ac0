#include "hub/supervisor/line_assembler.h"

namespace orvani::hub {

std::string_view LineAssembler::repaired(std::string_view line) {
  if (valid_utf8_prefix(line) == line.size()) return line;
  repaired_ = repair_utf8(line);
  return repaired_;
}

std::string_view LineAssembler::cut(std::string_view line) {
  std::size_t end = LOG_LINE_LIMIT;
  // Back to the start of the character that the limit falls in, unless it
  // is no character at all (more continuation bytes than one may have).
  for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  if ((static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) end = LOG_LINE_LIMIT;
  repaired_ = repair_utf8(line.substr(0, end));
  repaired_ += LOG_LINE_CUT_MARK;
  return repaired_;
}

std::optional<std::string> LineAssembler::finish() {
  if (dropping_) {
    dropping_ = false;
    pending_.clear();
    return std::nullopt;
  }
  if (pending_.empty()) return std::nullopt;
  std::string last = repair_utf8(pending_);
  pending_.clear();
  return last;
}

}  // namespace orvani::hub
