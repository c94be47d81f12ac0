#pragma once
// Helpers for the supervisor tests. Each test has a Supervisor of its own, so
// its log holds only what that test's programs wrote.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_handle.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub::test {

// SHA-256 of the whole file at `path` as 64 lowercase hex characters, or the
// empty text if it cannot be opened (as for a start) or read.
std::string file_digest_hex(std::string_view path);

// The built sample program, in a form the platform opens.
std::string sample_program();
// A text no other call returns, starting with '#' (the sample ignores what follows '#').
std::string unique_tag();
// A fresh directory under the system's temporary directory.
std::filesystem::path scratch_dir();
std::string utf8(const std::filesystem::path& path);
std::filesystem::path from_utf8(std::string_view text);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// read_logs() split back into its entries, without their line feeds.
std::vector<std::string> log_entries(const Supervisor& supervisor);

// Polls until `entry` is in the log; false after `limit`.
bool wait_for_entry(const Supervisor& supervisor, std::string_view entry,
                    std::chrono::seconds limit = std::chrono::seconds(20));
// The first entry that starts with `prefix`, waiting up to `limit`; empty if none came.
std::string wait_for_prefix(const Supervisor& supervisor, std::string_view prefix,
                            std::chrono::seconds limit = std::chrono::seconds(20));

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

// Makes `link` a symbolic link to the directory `target`; false if the system
// cannot.
bool make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Whether process `id` is a copy of the sample program that is still running.
// The image is compared because Wine hands a freed process id to the next
// process soon (a console host, for one).
bool sample_program_running(std::uint32_t id);

// Makes the file executable where that is a permission (POSIX).
void make_executable(const std::filesystem::path& path);

// A copy of the sample program under a file name no other file has, so that
// its processes, and the copies of itself it starts, can be counted.
std::filesystem::path sample_copy();
// How many processes are running the file at `image` now; processes that have
// ended are not counted, even before their parent has waited for them.
std::size_t running_copies(const std::filesystem::path& image);
// This process's id.
std::uint32_t this_process_id();
// The number of threads of this process.
std::size_t thread_count();
// Lets go of what a "held=<h>" entry of the sample's escape mode names: ends
// the holder (POSIX), or closes the handle the program put into this process
// (Windows).
void release_holder(std::string_view held_entry);

// Another process looked at by id, to see whether and how it ended. Holds the
// process object open on Windows so the exit code stays readable after the
// process has ended.
class ProcessObserver {
 public:
  static std::optional<ProcessObserver> open(std::uint32_t id);
  bool has_ended() const;
  // The exit code once ended, where the system still tells it (Windows only).
  std::optional<std::uint32_t> exit_code() const;

 private:
  ProcessObserver(UniqueHandle handle, std::uint32_t id) : handle_(std::move(handle)), id_(id) {}
  UniqueHandle handle_;
  std::uint32_t id_;
};

}  // namespace orvani::hub::test
