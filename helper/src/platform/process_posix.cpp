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

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

OsResult<LaunchedProcess> launch_process(const ProcessLaunch& launch) {
  auto pipe = make_child_pipe(STDERR_PIPE_SIZE);
  if (const OsError* error = error_of(pipe)) return *error;
  PipeReader& reader = std::get<ChildPipe>(pipe).reader;
  UniqueHandle& writer = std::get<ChildPipe>(pipe).write_end;

  // The child keeps our standard input and output, gets the write end as its
  // standard error and nothing else: every other descriptor is closed.
  FileActions files;
  int error = posix_spawn_file_actions_adddup2(&files.actions, static_cast<int>(writer.get()), STDERR_FILENO);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
  if (error != 0) return OsError{static_cast<std::uint32_t>(error)};
  // A process group of its own (pgid = its pid), set before it runs: the tree
  // that terminate_and_wait ends.
  SpawnAttributes attributes;
  error = posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
  if (error == 0) error = posix_spawnattr_setpgroup(&attributes.attributes, 0);
  if (error != 0) return OsError{static_cast<std::uint32_t>(error)};

  std::string path = launch.path;
  std::string argument = launch.argument;
  char* const argv[] = {path.data(), argument.data(), nullptr};
  pid_t pid = 0;
  error = posix_spawn(&pid, launch.application.c_str(), &files.actions, &attributes.attributes, argv, environ);
  writer.reset();
  if (error != 0) return OsError{static_cast<std::uint32_t>(error)};
  return LaunchedProcess{
      ChildProcess(UniqueHandle(), UniqueHandle(), UniqueHandle(), static_cast<std::uint32_t>(pid)),
      std::move(reader)};
}

void ChildProcess::terminate_and_wait() {
  const auto pid = static_cast<pid_t>(id_);
  if (pid <= 0) return;  // kill(-0) would signal our own group
  // SIGKILL to the group stands in for ending the job. The group's id cannot
  // belong to anyone else yet: it is the program's pid, which stays ours until
  // the wait below, also when the program has ended (a zombie until then). On
  // a child that has already ended the signal does nothing; the rest of its
  // group still gets it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orvani
