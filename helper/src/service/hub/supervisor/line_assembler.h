#pragma once
// Turning a byte stream (the managed program's standard error) into log lines.
// Pure code, no I/O; not thread-safe (one assembler per stream).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvani::hub {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal subpart of a valid sequence (the Unicode standard's
// recommended practice, also the WHATWG decoder's). Valid input comes back
// unchanged.
std::string repair_utf8(std::string_view bytes);

// Splits a stream at line feeds. A line ending in LF loses the LF and then one
// CR before it; a last line without LF is returned unchanged at the end of the
// data. Lines have no length limit and may span any number of chunks. Each
// line is returned as valid UTF-8 (repair_utf8).
class LineAssembler {
 public:
  // The lines completed by `chunk`, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // At the end of the data: the unterminated last line, if any bytes of it
  // arrived. The assembler is empty afterwards.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace orvani::hub
