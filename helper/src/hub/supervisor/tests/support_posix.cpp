#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

std::optional<ProcessObserver> ProcessObserver::open(std::uint32_t id) {
  if (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return std::nullopt;
  return ProcessObserver(UniqueHandle(), id);
}

bool ProcessObserver::has_ended() const {
  siginfo_t info{};
  // WNOWAIT leaves a child of ours for its owner to wait for; ECHILD means it
  // has been waited for already (or is no child of ours and gone).
  if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD && ::kill(static_cast<pid_t>(id_), 0) != 0;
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
