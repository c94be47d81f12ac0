#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "hub/supervisor/tests/support.h"

namespace orvani::hub::test {

InheritableBait::InheritableBait() {
  // Neither has FD_CLOEXEC: a plain fork/exec would pass both on.
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  other_ = ::open("/dev/null", O_RDONLY);
}

InheritableBait::~InheritableBait() {
  if (socket_ != -1) ::close(static_cast<int>(socket_));
  if (other_ != -1) ::close(static_cast<int>(other_));
}

bool make_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  return !error;
}

bool sample_program_running(std::uint32_t id) {
  // Linux hands out process ids in turn: one is not reused within a test.
  const auto program = ProcessObserver::open(id);
  return program && !program->has_ended();
}

void make_executable(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
}

namespace {

// Whether /proc tells that process `id` has ended (a zombie no one has waited
// for yet) or is gone.
bool ended_per_proc(std::uint32_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t name_end = text.rfind(')');  // the name may hold anything, ')' too
  return name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] == 'Z' ||
         text[name_end + 2] == 'X';
}

}  // namespace

std::size_t running_copies(const std::filesystem::path& image) {
  const std::filesystem::path wanted = std::filesystem::canonical(image);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // Unreadable once the process has ended, before it is waited for.
    const std::filesystem::path running = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && running == wanted && !ended_per_proc(static_cast<std::uint32_t>(std::stoul(name)))) ++count;
  }
  return count;
}

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

void release_holder(std::string_view held_entry) {
  const std::string pid(held_entry.substr(held_entry.find('=') + 1));
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

std::optional<ProcessObserver> ProcessObserver::open(std::uint32_t id) {
  if (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return std::nullopt;
  return ProcessObserver(UniqueHandle(), id);
}

bool ProcessObserver::has_ended() const {
  siginfo_t info{};
  // WNOWAIT leaves a child of ours for its owner to wait for; ECHILD means it
  // has been waited for already (or is no child of ours and gone).
  if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Not ours: it may be a zombie whose parent never waits (orphans whose
    // new parent does not reap).
    return errno == ECHILD && (::kill(static_cast<pid_t>(id_), 0) != 0 || ended_per_proc(id_));
  }
  return info.si_pid != 0;
}

std::optional<std::uint32_t> ProcessObserver::exit_code() const {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  if (info.si_pid == 0 || info.si_code != CLD_EXITED) return std::nullopt;
  return static_cast<std::uint32_t>(info.si_status);
}

}  // namespace orvani::hub::test
