#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

extern char** environ;

namespace orvani {
namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

OsResult<LaunchedProcess> launch_process(const ProcessLaunch& launch) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return OsError{static_cast<std::uint32_t>(errno)};
  UniqueHandle reader(ends[0]);
  UniqueHandle writer(ends[1]);
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(STDERR_PIPE_SIZE));  // a smaller pipe is fine too

  // The child keeps our standard input and output, gets the write end as its
  // standard error and nothing else: every other descriptor is closed.
  FileActions files;
  int error = posix_spawn_file_actions_adddup2(&files.actions, ends[1], STDERR_FILENO);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
  if (error != 0) return OsError{static_cast<std::uint32_t>(error)};

  std::string path = launch.path;
  std::string argument = launch.argument;
  char* const argv[] = {path.data(), argument.data(), nullptr};
  pid_t pid = 0;
  error = posix_spawn(&pid, launch.application.c_str(), &files.actions, nullptr, argv, environ);
  writer.reset();
  if (error != 0) return OsError{static_cast<std::uint32_t>(error)};
  return LaunchedProcess{ChildProcess(UniqueHandle(), UniqueHandle(), static_cast<std::uint32_t>(pid)),
                         PipeReader(std::move(reader))};
}

void ChildProcess::terminate_and_wait() {
  const auto pid = static_cast<pid_t>(id_);
  // SIGKILL stands in for TerminateProcess; on a child that has already ended
  // (a zombie until waited for) it does nothing.
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orvani
