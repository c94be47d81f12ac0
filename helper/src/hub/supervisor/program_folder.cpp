#include "hub/supervisor/program_folder.h"

#include <optional>
#include <vector>

#include "hub/text/ascii.h"

namespace orvani::hub {
namespace {

using Names = std::vector<std::string_view>;

constexpr std::string_view EXTENDED_PREFIX = R"(\\?\)";

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// The names between separators; empty names (doubled or trailing separators)
// are kept so that callers can refuse them.
Names split(std::string_view text, PathStyle style) {
  Names names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i], style)) {
      names.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

// True for the characters no Windows file name may hold: control characters
// and "*/:<>?\|. '/', '\' and ':' are taken apart by the caller; the rest
// are refused here. A '"' above all: the program's path is written in double
// quotes on its command line, and a quote in it would end them early and let
// the rest of the path become arguments of their own.
bool is_forbidden_in_name(char c) {
  return (c >= 0 && c < 0x20) || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

// A Windows path's drive ("C:") and names, or nothing when it is not a plain
// path: UNC, device and pipe forms, streams, names ending in '.' or ' ',
// names with a character no file name may hold.
// `absolute` asks for "X:\" at the start and no empty, "." or ".." names.
std::optional<Names> windows_names(std::string_view path, bool absolute) {
  if (path.size() >= 2 && is_separator(path[0], PathStyle::Windows) && is_separator(path[1], PathStyle::Windows)) {
    // Of all the forms that start with two separators only "\\?\X:\" names
    // a file on a drive; the rest reach other hosts, devices or pipes.
    if (!path.starts_with(EXTENDED_PREFIX)) return std::nullopt;
    path.remove_prefix(EXTENDED_PREFIX.size());
    if (path.size() < 3 || !is_ascii_alpha(path[0]) || path[1] != ':' || !is_separator(path[2], PathStyle::Windows)) {
      return std::nullopt;
    }
  }
  Names names;
  if (path.size() >= 2 && is_ascii_alpha(path[0]) && path[1] == ':') {
    names.push_back(path.substr(0, 2));
    path.remove_prefix(2);
    if (absolute && (path.empty() || !is_separator(path[0], PathStyle::Windows))) return std::nullopt;
    if (!path.empty() && is_separator(path[0], PathStyle::Windows)) path.remove_prefix(1);
  } else if (absolute) {
    return std::nullopt;
  }
  // Any other ':' selects a stream of the file (or is no valid name at all).
  if (path.find(':') != std::string_view::npos) return std::nullopt;
  for (const char c : path) {
    if (is_forbidden_in_name(c)) return std::nullopt;
  }
  for (const std::string_view name : split(path, PathStyle::Windows)) {
    const bool step = name == "." || name == "..";
    if (absolute && (name.empty() || step)) return std::nullopt;
    // The system drops a trailing dot or space when it parses the name, so
    // the file opened would not be the file named.
    if (!step && !name.empty() && (name.back() == '.' || name.back() == ' ')) return std::nullopt;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The folder's drive and names ("\\?\" allowed, a trailing separator too).
std::optional<Names> windows_folder(std::string_view folder) {
  if (folder.starts_with(EXTENDED_PREFIX)) folder.remove_prefix(EXTENDED_PREFIX.size());
  while (folder.size() > 3 && is_separator(folder.back(), PathStyle::Windows)) folder.remove_suffix(1);
  if (folder.size() == 3 && is_separator(folder.back(), PathStyle::Windows)) folder.remove_suffix(1);  // "C:\"
  if (folder.size() == 2) return Names{folder};  // a drive's root
  return windows_names(folder, true);
}

std::optional<Names> posix_names(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || !path.starts_with('/')) return std::nullopt;
  Names names;
  for (const std::string_view name : split(path.substr(1), PathStyle::Posix)) {
    if (name == "." || name == "..") return std::nullopt;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool below(const Names& folder, const Names& path, PathStyle style) {
  if (path.size() <= folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    const bool same =
        style == PathStyle::Windows ? equals_ignoring_ascii_case(folder[i], path[i]) : folder[i] == path[i];
    if (!same) return false;
  }
  return true;
}

}  // namespace

bool in_program_folder(std::string_view folder, std::string_view given, std::string_view full, PathStyle style) {
  if (style == PathStyle::Windows) {
    const auto folder_names = windows_folder(folder);
    const auto full_names = windows_names(full, true);
    if (!folder_names || !full_names || !windows_names(given, false)) return false;
    return below(*folder_names, *full_names, style);
  }
  const auto folder_names = posix_names(folder);
  const auto full_names = posix_names(full);
  if (!folder_names || !full_names || given.find('\0') != std::string_view::npos) return false;
  return below(*folder_names, *full_names, style);
}

std::string display_folder(std::string_view folder, PathStyle style) {
  if (style == PathStyle::Windows && folder.starts_with(EXTENDED_PREFIX) && folder.size() > 5 &&
      folder[5] == ':') {
    folder.remove_prefix(EXTENDED_PREFIX.size());
  }
  return std::string(folder);
}

}  // namespace orvani::hub
