#include "hub/supervisor/supervisor.h"

#include <utility>

#include "platform/file.h"
#include "platform/system_error.h"
#include "hub/supervisor/start.h"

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
  if (!record) return;
  record->terminate_and_wait();
  // Its tree has been ended, so its reader only has the lines already written
  // left to read, unless something outside the tree holds the pipe.
  output_readers_.program_stopped();
}

std::string Supervisor::launch_failure(std::string text) {
  log_lines_.push(text);
  return text;
}

std::string Supervisor::handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) {
  if (!program_folder_.failure.empty()) return program_folder_.failure;
  const std::string& folder = program_folder_.path;
  // Decided on the text first: a name outside the folder (another host, a
  // pipe, a device, a stream) is never opened, so nothing answers for it and
  // its digest is never told.
  auto full = absolute_path(path);
  const std::string* full_path = std::get_if<std::string>(&full);
  if (full_path == nullptr || !in_program_folder(folder, path, *full_path, NATIVE_PATH_STYLE)) {
    return folder_refusal_text(path, folder);
  }
  auto opened = LockedFile::open(*full_path);
  LockedFile* file = std::get_if<LockedFile>(&opened);
  if (file != nullptr) {
    // Again on the file actually opened, before a byte is read: a short 8.3
    // name, a ".." through a link or a link itself may lead out of the folder.
    // Refused with the same text as an absent file outside, so the reply does
    // not tell whether the file exists.
    auto final_path = file->final_path();
    const std::string* final_text = std::get_if<std::string>(&final_path);
    if (final_text == nullptr || !in_program_folder(folder, *final_text, *final_text, NATIVE_PATH_STYLE)) {
      return folder_refusal_text(path, folder);
    }
  }
  std::string digest;  // stays empty, and is refused, when the file cannot be opened or read
  if (file != nullptr) {
    if (auto read = digest_hex(*file); error_of(read) == nullptr) digest = std::move(std::get<std::string>(read));
  }
  if (digest.size() != 64 || digest != expected_digest) return refusal_text(digest, expected_digest);
  // `opened` stays open until the launch has returned.
  return start_process(path, arg, file);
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
