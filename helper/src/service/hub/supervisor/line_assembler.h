#pragma once
// Turning a byte stream (the managed program's standard error) into log lines.
// Pure code, no I/O; not thread-safe (one assembler per stream).

#include <optional>
#include <string>
#include <string_view>

#include "service/hub/text/utf8.h"  // repair_utf8, valid_utf8_prefix

namespace orvani::hub {

// Splits a stream at line feeds. A line ending in LF loses the LF and then one
// CR before it; a last line without LF is returned unchanged at the end of the
// data. Lines have no length limit and may span any number of chunks. Each
// line is returned as valid UTF-8 (repair_utf8).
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
      if (!pending_.empty()) {
        pending_.append(line);
        line = pending_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(repaired(line));
      pending_.clear();
    }
    pending_.append(chunk);
  }

  // At the end of the data: the unterminated last line, if any bytes of it
  // arrived. The assembler is empty afterwards.
  std::optional<std::string> finish();

 private:
  // `line` itself when it is valid UTF-8, otherwise its repair (in repaired_).
  std::string_view repaired(std::string_view line);

  std::string pending_;
  std::string repaired_;
};

}  // namespace orvani::hub
