#pragma once
// Child processes: launching one with its standard error on a pipe, and ending
// it. Blocking calls; a ChildProcess has one owner.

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

// A launched program: owns its process (and on Windows primary thread) handle.
// Dropping it closes the handles and never ends the program.
class ChildProcess {
 public:
  ChildProcess(UniqueHandle process, UniqueHandle thread, std::uint32_t id)
      : process_(std::move(process)), thread_(std::move(thread)), id_(id) {}

  std::uint32_t id() const { return id_; }

  // Terminates the program (Windows: exit code 1; POSIX: SIGKILL) unless it has
  // already ended, then waits for it without a time limit. Failures are
  // ignored: afterwards the program has ended or cannot be ended by us.
  void terminate_and_wait();

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  std::uint32_t id_;
};

struct LaunchedProcess {
  ChildProcess process;
  PipeReader error_output;
};

// Launches `launch.application`. The program inherits exactly three handles:
// the service's standard input and output (or none, when the service has none)
// and the write end of a new STDERR_PIPE_SIZE pipe as its standard error; the
// read end is returned and is not inheritable. Environment and current
// directory are the service's. Any OS failure is returned as its code.
OsResult<LaunchedProcess> launch_process(const ProcessLaunch& launch);

}  // namespace orvani
