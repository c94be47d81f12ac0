#include "hub/supervisor/tests/support.h"

#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <variant>

#include "platform/file.h"
#include "hub/supervisor/start.h"

namespace orvani::hub::test {

std::string file_digest_hex(std::string_view path) {
  auto opened = LockedFile::open(path);
  if (error_of(opened) != nullptr) return {};
  auto digest = digest_hex(std::get<LockedFile>(opened));
  return error_of(digest) == nullptr ? std::get<std::string>(digest) : std::string();
}

std::string sample_program() {
  std::string path = SAMPLE_PROGRAM;
#ifdef _WIN32
  // Built on the Linux side: under Wine the root of the Linux tree is Z:.
  if (path.starts_with('/')) {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
#endif
  return path;
}

std::filesystem::path sample_copy() {
  const std::filesystem::path original = from_utf8(sample_program());
  const std::filesystem::path copy =
      scratch_dir() / ("sample-" + unique_tag().substr(1) + original.extension().string());
  std::filesystem::copy_file(original, copy);
  make_executable(copy);
  return copy;
}

std::string unique_tag() {
  static std::atomic<int> counter{0};
  static const unsigned seed = std::random_device{}();
  return "#" + std::to_string(seed % 100000) + "-" + std::to_string(++counter);
}

std::filesystem::path scratch_dir() {
  static const std::filesystem::path base = [] {
    auto dir = std::filesystem::temp_directory_path() / ("supervisor-tests" + unique_tag().substr(1));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  auto dir = base / unique_tag().substr(1);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> log_entries(const Supervisor& supervisor) {
  std::string text = *supervisor.read_logs();
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  text.pop_back();  // the last entry's line feed
  // Entries are joined by one line feed and each ends with one; lines hold none.
  std::size_t start = 0;
  for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", start)) {
    entries.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  entries.push_back(text.substr(start));
  return entries;
}

namespace {

template <class Found>
bool poll_entries(const Supervisor& supervisor, std::chrono::seconds limit, Found found) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const std::string& line : log_entries(supervisor)) {
      if (found(line)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool wait_for_entry(const Supervisor& supervisor, std::string_view entry, std::chrono::seconds limit) {
  return poll_entries(supervisor, limit, [&](const std::string& line) { return line == entry; });
}

std::string wait_for_prefix(const Supervisor& supervisor, std::string_view prefix, std::chrono::seconds limit) {
  std::string match;
  poll_entries(supervisor, limit, [&](const std::string& line) {
    if (!line.starts_with(prefix)) return false;
    match = line;
    return true;
  });
  return match;
}

}  // namespace orvani::hub::test
