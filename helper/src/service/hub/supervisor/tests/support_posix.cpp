#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "service/hub/supervisor/tests/support.h"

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

}  // namespace orvani::hub::test
