#include "hub/supervisor/line_assembler.h"

namespace orvani::hub {

std::string_view LineAssembler::repaired(std::string_view line) {
  if (valid_utf8_prefix(line) == line.size()) return line;
  repaired_ = repair_utf8(line);
  return repaired_;
}

std::string_view LineAssembler::cut(std::string_view line) {
  repaired_ = repair_utf8(line.substr(0, utf8_cut(line, LOG_LINE_LIMIT)));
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
