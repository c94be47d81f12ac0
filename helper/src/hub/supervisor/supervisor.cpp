#include "hub/supervisor/supervisor.h"

#include <utility>

#include "platform/system_error.h"

namespace orvani::hub {

Supervisor::Supervisor(ProgramFolder folder) : program_folder_(std::move(folder)) {
  if (!program_folder_.failure.empty()) log_lines_.push(program_folder_.failure);
}

Supervisor::~Supervisor() {
  stop_process();
  output_readers_.wait_all();
}

void Supervisor::stop_locked() {
  // Dropping the record closes its handles.
  std::optional<ChildProcess> record = std::exchange(managed_process_, std::nullopt);
  if (record) record->terminate_and_wait();
}

std::string Supervisor::launch_failure(std::string text) {
  log_lines_.push(text);
  return text;
}

std::string Supervisor::start_process(std::string_view path, std::string_view arg, const LockedFile* image) {
  const std::lock_guard lock(slot_mutex_);
  stop_locked();

  // A NUL would cut the UTF-16 command line short and the program would get
  // a different argument than the one asked for.
  if (path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos) {
    return launch_failure(std::string(NUL_BYTE_TEXT));
  }
  ProcessLaunch launch{.path = std::string(path), .argument = std::string(arg)};
  if (image != nullptr) {
    auto final_path = image->final_path();
    if (const OsError* error = error_of(final_path)) return launch_failure(system_error_text(error->code));
    launch.application = std::move(std::get<std::string>(final_path));
  } else {
    launch.application = path;
  }

  auto launched = launch_process(launch);
  if (const OsError* error = error_of(launched)) return launch_failure(system_error_text(error->code));
  LaunchedProcess& process = std::get<LaunchedProcess>(launched);
  managed_process_.emplace(std::move(process.process));
  output_readers_.start(std::move(process.error_output));
  return {};
}

std::string Supervisor::stop_process() {
  const std::lock_guard lock(slot_mutex_);
  stop_locked();
  return {};
}

std::optional<std::uint32_t> Supervisor::managed_process_id_for_testing() const {
  const std::lock_guard lock(slot_mutex_);
  if (!managed_process_) return std::nullopt;
  return managed_process_->id();
}

}  // namespace orvani::hub
