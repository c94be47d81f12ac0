// Bytes -> LineAssembler, fed in chunks of fuzzer-chosen sizes.
//
// Input layout: byte 0 gives the count n (0-15, its low four bits) of the
// chunk-size bytes that follow; the rest is the stream. Chunk i has the size
// of size byte i % n (0 gives an empty chunk); with n == 0, or sizes that are
// all 0, the stream goes in as one chunk.
//
// The lines produced equal a reference split of the whole stream, whatever the
// chunking: split at every LF; a line ended by LF loses the LF and then one CR;
// a last line without LF is kept as it is (if not empty); ill-formed UTF-8 is
// replaced by U+FFFD per maximal subpart. Every line is valid UTF-8, and the
// assembler is empty after finish().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "hub/supervisor/line_assembler.h"
#include "utf8_reference.h"

namespace {

using orvani::fuzz::printable;

std::vector<std::string> reference_lines(std::string_view stream) {
  std::vector<std::string> lines;
  for (std::size_t lf = stream.find('\n'); lf != std::string_view::npos; lf = stream.find('\n')) {
    std::string_view line = stream.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(orvani::fuzz::replace_invalid_utf8(line));
    stream.remove_prefix(lf + 1);
  }
  if (!stream.empty()) lines.push_back(orvani::fuzz::replace_invalid_utf8(stream));
  return lines;
}

std::string describe(const std::vector<std::string>& lines) {
  std::string out = "{";
  for (const std::string& line : lines) out.append(printable(line)).append(" ");
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t size_count = std::min<std::size_t>(data[0] & 0x0F, size - 1);
  const std::uint8_t* const sizes = data + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + size_count), size - 1 - size_count);

  orvani::hub::LineAssembler assembler;
  std::vector<std::string> lines;
  auto feed = [&](std::string_view chunk) {
    assembler.feed(chunk, [&lines](std::string_view line) { lines.emplace_back(line); });
  };

  std::size_t at = 0;
  bool progress = true;
  while (at < stream.size() && size_count > 0 && progress) {
    progress = false;
    for (std::size_t i = 0; i < size_count && at < stream.size(); ++i) {
      const std::size_t n = std::min<std::size_t>(sizes[i], stream.size() - at);
      feed(stream.substr(at, n));
      at += n;
      progress = progress || n > 0;
    }
  }
  if (at < stream.size()) feed(stream.substr(at));
  if (std::optional<std::string> last = assembler.finish()) {
    FUZZ_CHECK(!last->empty(), "finish() gave an empty line");
    lines.push_back(std::move(*last));
  }
  FUZZ_CHECK(!assembler.finish().has_value(), "second finish() gave a line");

  for (const std::string& line : lines) {
    FUZZ_CHECK(orvani::fuzz::is_valid_utf8(line), "line " + printable(line) + " is not UTF-8");
  }
  const std::vector<std::string> expected = reference_lines(stream);
  FUZZ_CHECK(lines == expected, "stream " + printable(stream) + "\nchunk sizes (cycled) " +
                                    printable(std::string_view(reinterpret_cast<const char*>(sizes), size_count)) + "\nlines    " +
                                    describe(lines) + "\nexpected " + describe(expected));
  return 0;
}
