#pragma once
// Turning a byte stream (the managed program's standard error) into log lines.
// Pure code, no I/O; not thread-safe (one assembler per stream).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hub/text/utf8.h"  // repair_utf8, utf8_cut, valid_utf8_prefix

namespace orvani::hub {

// The longest line kept whole, in bytes (before its repair). A longer line is
// cut at the last character boundary at or before it and LOG_LINE_CUT_MARK is
// appended; the rest of it, up to its line feed, is dropped.
inline constexpr std::size_t LOG_LINE_LIMIT = 64 * 1024;
inline constexpr std::string_view LOG_LINE_CUT_MARK = " [line cut: longer than 65536 bytes]";

// Splits a stream at line feeds. A line ending in LF loses the LF and then one
// CR before it; a last line without LF is returned unchanged at the end of the
// data. Lines may span any number of chunks; one over LOG_LINE_LIMIT is cut
// and handed over as soon as it is known to be too long, so the assembler
// never holds more than LOG_LINE_LIMIT bytes. Each line is returned as valid
// UTF-8 (repair_utf8).
class LineAssembler {
 public:
  // Calls on_line(std::string_view) with each line completed by `chunk`, in
  // order. The view is valid during the call only. A line that lies within
  // one chunk and is valid UTF-8 is handed over without being copied.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    for (std::size_t newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
      std::string_view line = chunk.substr(0, newline);
      chunk.remove_prefix(newline + 1);
      if (dropping_) {  // the end of a line that was cut
        dropping_ = false;
        continue;
      }
      if (!line.empty()) {
        if (line.back() == '\r') line.remove_suffix(1);
      } else if (!pending_.empty() && pending_.back() == '\r') {
        pending_.pop_back();
      }
      const bool too_long = pending_.size() + line.size() > LOG_LINE_LIMIT;
      if (!pending_.empty()) {
        // pending_ holds at most LOG_LINE_LIMIT bytes: one more tells a cut.
        pending_.append(line.substr(0, LOG_LINE_LIMIT + 1 - pending_.size()));
        line = pending_;
      }
      on_line(too_long ? cut(line) : repaired(line));
      pending_.clear();
    }
    if (dropping_) return;
    if (pending_.size() + chunk.size() > LOG_LINE_LIMIT) {
      // Too long whatever follows: told now, the rest dropped until its end.
      pending_.append(chunk.substr(0, LOG_LINE_LIMIT + 1 - pending_.size()));
      on_line(cut(pending_));
      pending_.clear();
      dropping_ = true;
      return;
    }
    pending_.append(chunk);
  }

  // At the end of the data: the unterminated last line, if any bytes of it
  // arrived. The assembler is empty afterwards.
  std::optional<std::string> finish();

 private:
  // `line` itself when it is valid UTF-8, otherwise its repair (in repaired_).
  std::string_view repaired(std::string_view line);
  // The first LOG_LINE_LIMIT bytes of `line`, less a character cut in two,
  // repaired, with LOG_LINE_CUT_MARK (in repaired_).
  std::string_view cut(std::string_view line);

  std::string pending_;
  std::string repaired_;
  bool dropping_ = false;  // a line was cut: skip to its line feed
};

}  // namespace orvani::hub
