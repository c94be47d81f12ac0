#include "service/hub/supervisor/process.h"

#include <mutex>
#include <utility>

#include "platform/process.h"
#include "platform/system_error.h"
#include "service/hub/supervisor/command_line.h"
#include "service/hub/supervisor/logs.h"

namespace orvani::hub {
namespace {

struct ManagedProcess {
  std::mutex mutex;
  std::optional<ChildProcess> record;
};

// Never destroyed: request threads may still use it while the process ends.
ManagedProcess& managed_process() {
  static ManagedProcess* const slot = new ManagedProcess();
  return *slot;
}

// Caller holds slot.mutex. Dropping the record closes its handles.
void stop_locked(ManagedProcess& slot) {
  std::optional<ChildProcess> record = std::exchange(slot.record, std::nullopt);
  if (record) record->terminate_and_wait();
}

std::string launch_failure(std::string text) {
  push_log_line(text);
  return text;
}

}  // namespace

std::string start_process(std::string_view path, std::string_view arg, const LockedFile* image) {
  ManagedProcess& slot = managed_process();
  const std::lock_guard lock(slot.mutex);
  stop_locked(slot);

  // A NUL would cut the UTF-16 command line short and the program would get
  // a different argument than the one asked for.
  if (path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos) {
    return launch_failure(std::string(NUL_BYTE_TEXT));
  }
  ProcessLaunch launch;
  launch.command_line = build_command_line(path, arg);
  launch.argv = {std::string(path), std::string(arg)};
  if (image != nullptr) {
    auto final_path = image->final_path();
    if (auto* error = std::get_if<OsError>(&final_path)) return launch_failure(system_error_text(error->code));
    launch.application = std::move(std::get<std::string>(final_path));
  } else {
    launch.application = path;
  }

  auto launched = launch_process(launch);
  if (auto* error = std::get_if<OsError>(&launched)) return launch_failure(system_error_text(error->code));
  LaunchedProcess& process = std::get<LaunchedProcess>(launched);
  slot.record.emplace(std::move(process.process));
  start_output_reader(std::move(process.error_output));
  return {};
}

std::string stop_process() {
  ManagedProcess& slot = managed_process();
  const std::lock_guard lock(slot.mutex);
  stop_locked(slot);
  return {};
}

std::optional<std::uint32_t> managed_process_id() {
  ManagedProcess& slot = managed_process();
  const std::lock_guard lock(slot.mutex);
  if (!slot.record) return std::nullopt;
  return slot.record->id();
}

}  // namespace orvani::hub
