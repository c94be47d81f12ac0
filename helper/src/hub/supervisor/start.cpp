#include "hub/supervisor/start.h"

#include <array>

#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/system_error.h"
#include "hub/supervisor/supervisor.h"

namespace orvani::hub {
namespace {

constexpr std::size_t DIGEST_READ_SIZE = 4096;

std::string to_hex(const Sha256::Digest& digest) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0F];
  }
  return text;
}

}  // namespace

OsResult<std::string> digest_hex(LockedFile& file) {
  std::array<std::byte, DIGEST_READ_SIZE> buffer{};
  Sha256 sha;
  for (;;) {
    const auto read = file.read(buffer);
    if (const OsError* error = error_of(read)) return *error;
    const std::size_t size = std::get<std::size_t>(read);
    if (size == 0) break;
    sha.update(std::span(buffer).first(size));
  }
  return to_hex(sha.finish());
}

std::string refusal_text(std::string_view digest, std::string_view expected) {
  std::string text(REFUSAL_PREFIX);
  text += digest;
  text += REFUSAL_MIDDLE;
  text += expected;
  text += '.';
  return text;
}

std::string folder_refusal_text(std::string_view path, std::string_view folder) {
  std::string text(FOLDER_REFUSAL_PREFIX);
  text += path;
  text += FOLDER_REFUSAL_MIDDLE;
  text += display_folder(folder, NATIVE_PATH_STYLE);
  text += '.';
  return text;
}

ProgramFolder find_program_folder(std::string_view folder) {
  auto found = folder.empty() ? own_folder_final_path() : folder_final_path(folder);
  if (const OsError* error = error_of(found)) {
    return {.path = {}, .failure = std::string(NO_FOLDER_PREFIX) + system_error_text(error->code)};
  }
  return {.path = std::move(std::get<std::string>(found)), .failure = {}};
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

}  // namespace orvani::hub
