#pragma once
// The one managed program and its log: the slot `managed_process` (at most one
// launched program), the log ring and the output readers, owned by one
// Supervisor. The service creates one for its whole life and hands it to the
// route table; tests create one each.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/process.h"
#include "hub/supervisor/logs.h"
#include "hub/supervisor/program_folder.h"
#include "hub/supervisor/program_control.h"

namespace orvani::hub {

// The failure text of a launch whose path or argument contains a NUL.
inline constexpr std::string_view NUL_BYTE_TEXT = "nul byte found in provided data";

// Every operation is thread-safe. Starting and stopping block the calling
// thread (file reads, process creation, termination and the wait, and a
// start's wait for the output readers it ends) while they hold the slot's
// mutex; no reader takes that mutex. Lock order: the slot's mutex before the log ring's
// and before the output readers' list; those two are never held together.
class Supervisor final : public ProgramControl {
 public:
  // Starts only files in `folder` (see handle_start). A folder that was not
  // found has its failure pushed into the log at once and refuses every start.
  explicit Supervisor(ProgramFolder folder);
  // No folder: handle_start refuses every path (start_process still launches).
  Supervisor() = default;
  // Stops the managed program, then waits for every output reader to end
  // (at most STOPPED_READER_GRACE after the stop).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The folder, then the digest, then the launch. `path` made absolute must
  // lie below the program folder (in_program_folder), else the folder refusal
  // text (start.h) without anything being opened; so must the final path of
  // the file once opened, before it is read. Then SHA-256 of the file against
  // `expected_digest` (64 lowercase hex characters). Not equal: the digest
  // refusal text, and nothing else happens. Equal: start_process(path, arg)
  // with that same file kept open from the hash to the launch, so the file
  // launched is the file checked. A refusal stops, starts and logs nothing.
  std::string handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) override;

  // Stops the managed program (as stop_process: with its tree) and launches
  // `path` with the one argument `arg` as the first process of a new tree
  // (launch_process), its standard error captured into the log, all in one
  // hold of the slot's mutex: concurrent starts run one after the other and
  // never leave two programs running. The file executed is `image`'s final
  // path when given (the file that was checked, kept open by the caller until
  // this returns), otherwise `path` as given; the program sees `path` as its
  // first command-line word. Returns the empty text on success; on failure the
  // text ("<system message> (os error N)" or NUL_BYTE_TEXT) is also pushed
  // into the log, and the slot stays empty.
  std::string start_process(std::string_view path, std::string_view arg, const LockedFile* image = nullptr);

  // Terminates (exit code 1) and forgets the managed program, if any, with
  // every process it started that is still in its tree (ChildProcess: its job
  // on Windows, its process group on POSIX), and waits for the program to end.
  // Its output reader goes on with what the program wrote for at most
  // STOPPED_READER_GRACE (logs.h), then closes the pipe even if a process
  // outside the tree still holds it. Always returns the empty text.
  std::string stop_process() override;

  std::shared_ptr<const std::string> read_logs() const override { return log_lines_.read(); }

  // The process id of the program in the slot, if any (it may have ended by
  // itself). Tests only.
  std::optional<std::uint32_t> managed_process_id_for_testing() const;

  // Waits until the readers of every program launched so far have ended (see
  // OutputReaders::wait_all): afterwards the log holds all they wrote. Tests
  // only: the service never waits for a reader but at its end.
  void wait_for_output_readers_for_testing() { output_readers_.wait_all(); }

 private:
  // Caller holds slot_mutex_.
  void stop_locked();
  std::string launch_failure(std::string text);

  const ProgramFolder program_folder_{};
  LogLines log_lines_;
  OutputReaders output_readers_{log_lines_};  // declared after the ring it writes into
  mutable std::mutex slot_mutex_;
  std::optional<ChildProcess> managed_process_;
};

}  // namespace orvani::hub
