#include "hub/supervisor/start.h"

#include <array>

#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/system_error.h"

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

}  // namespace orvani::hub
