#pragma once
// Child processes: launching one with its standard error on a pipe, and ending
// it together with what it started. Blocking calls; a ChildProcess has one
// owner.

#include <cstdint>
#include <string>

#include "platform/os_error.h"
#include "platform/pipe.h"
#include "platform/unique_handle.h"

namespace orvani {

// Size of the standard-error pipe's buffer.
inline constexpr std::uint32_t STDERR_PIPE_SIZE = 65536;

struct ProcessLaunch {
  // The file to execute, UTF-8; used as given (no search, no extension added).
  std::string application;
  // The program's first command-line word (argv[0]), UTF-8: the path as asked
  // for, which may name `application` another way.
  std::string path;
  // The one argument the program receives, UTF-8, without NUL. Windows writes
  // the command line with build_command_line (process_command_line.h); POSIX
  // passes the two words as they are.
  std::string argument;
};

// A launched program and its tree: the program and every process it starts,
// and they in turn, unless one leaves the tree. Windows: a job object of the
// program's own, which every descendant joins (the job allows no breakaway);
// none when the system refused to make or join one, and then the tree is the
// program alone. POSIX: the program's own process group (its id is the
// program's), which a descendant leaves with setsid or setpgid. Owns the
// process, primary thread and job handles. Dropping it closes the handles and
// never ends a process: the job is not kill-on-close, so the program outlives
// the service's end.
class ChildProcess {
 public:
  ChildProcess(UniqueHandle process, UniqueHandle thread, UniqueHandle job, std::uint32_t id)
      : process_(std::move(process)), thread_(std::move(thread)), job_(std::move(job)), id_(id) {}

  std::uint32_t id() const { return id_; }

  // Ends every process of the tree still running (Windows: TerminateJobObject
  // with exit code 1, or TerminateProcess when there is no job; POSIX: SIGKILL
  // to the group), then waits for the program without a time limit; the
  // others end right after, not waited for. A program that has already ended
  // is not ended again, but the rest of its tree is. Failures are ignored:
  // afterwards the program has ended or cannot be ended by us.
  void terminate_and_wait();

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  UniqueHandle job_;
  std::uint32_t id_;
};

struct LaunchedProcess {
  ChildProcess process;
  PipeReader error_output;
};

// Launches `launch.application` as the first process of a new tree (see
// ChildProcess). The program inherits exactly three handles: the service's
// standard input and output (or none, when the service has none) and the
// write end of a new STDERR_PIPE_SIZE pipe as its standard error; the reader
// is returned and its handle is not inheritable. Environment and current
// directory are the service's. Windows starts the program suspended and lets
// it run once it is in its job, so nothing it starts escapes the job by
// starting first. Any OS failure is returned as its code; a job that cannot be
// made or joined is no failure (the program runs without one).
OsResult<LaunchedProcess> launch_process(const ProcessLaunch& launch);

}  // namespace orvani
