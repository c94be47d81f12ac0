#pragma once
// Helpers for the supervisor tests. The log buffer is process-wide and other
// tests' programs may still be writing into it, so tests look only at the
// entries after a marker of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvani::hub::test {

// The built sample program, in a form the platform opens.
std::string sample_program();
// A text no other test uses, starting with '#' (the sample ignores what follows '#').
std::string unique_tag();
// A fresh directory under the system's temporary directory.
std::filesystem::path scratch_dir();
std::string utf8(const std::filesystem::path& path);
std::filesystem::path from_utf8(std::string_view text);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// read_logs() split back into its lines (entries without their line feed).
std::vector<std::string> log_entries();

// Waits until the buffer has not changed for a moment (at most 10 s): the
// readers of stopped programs have drained what was left in their pipes.
void wait_for_quiet_log();

class LogWatch {
 public:
  LogWatch();  // pushes a unique marker entry
  // The entries pushed after the marker, oldest first.
  std::vector<std::string> entries() const;
  // Polls until `entry` is among entries(); false after `limit`.
  bool wait_for(std::string_view entry, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // The first entry after the marker that starts with `prefix`, waiting up to `limit`.
  std::string wait_for_prefix(std::string_view prefix, std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  std::string marker_;
};

// Platform parts (support_win.cpp / support_posix.cpp).

// An inheritable socket and another inheritable handle (descriptor) held open
// by this process for its lifetime: bait for a launch that hands children more
// than their three standard handles.
class InheritableBait {
 public:
  InheritableBait();
  ~InheritableBait();
  InheritableBait(const InheritableBait&) = delete;
  InheritableBait& operator=(const InheritableBait&) = delete;
  bool ready() const { return socket_ != -1 && other_ != -1; }

 private:
  std::intptr_t socket_ = -1;
  std::intptr_t other_ = -1;
};

// Makes `link` a directory link (symbolic link, or a junction on Windows) to
// `target`; false if the system cannot.
bool make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Makes the file executable where that is a permission (POSIX).
void make_executable(const std::filesystem::path& path);

}  // namespace orvani::hub::test
