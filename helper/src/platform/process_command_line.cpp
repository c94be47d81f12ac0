/*
 * Builds a two-word Windows command line purely by string work, holding back each run of
 * backslashes until what follows it decides how many to write.
 */
#include "platform/process_command_line.h"

namespace orvani {

std::string quote_argument(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote gives 2 * 1 + 1 = 3: two read back as one backslash, the
      // third escapes the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (enclose) {
    out.append(2 * backslashes, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::optional<std::string> build_command_line(std::string_view path, std::string_view arg) {
  // The explicit length 2 keeps the NUL in the searched set.
  if (path.find_first_of({"\"\0", 2}) != std::string_view::npos) return std::nullopt;
  if (arg.find('\0') != std::string_view::npos) return std::nullopt;
  std::string line = "\"";
  line += path;
  line += "\" ";
  line += quote_argument(arg);
  return line;
}

}  // namespace orvani
