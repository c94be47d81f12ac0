#include "service/hub/supervisor/start.h"

#include <array>

#include "platform/file.h"
#include "platform/sha256.h"
#include "service/hub/supervisor/supervisor.h"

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

// Empty text on a read error.
std::string digest_hex(LockedFile& file) {
  std::array<std::byte, DIGEST_READ_SIZE> buffer{};
  Sha256 sha;
  for (;;) {
    const ReadResult read = file.read(buffer);
    if (read.error != 0) return {};
    if (read.size == 0) break;
    sha.update(std::span(buffer).first(read.size));
  }
  return to_hex(sha.finish());
}

}  // namespace

std::string refusal_text(std::string_view digest, std::string_view expected) {
  std::string text(REFUSAL_PREFIX);
  text += digest;
  text += REFUSAL_MIDDLE;
  text += expected;
  text += '.';
  return text;
}

std::string file_digest_hex(std::string_view path) {
  auto opened = LockedFile::open(path);
  if (std::holds_alternative<OsError>(opened)) return {};
  return digest_hex(std::get<LockedFile>(opened));
}

std::string Supervisor::handle_start(std::string_view path, std::string_view arg, std::string_view expected_digest) {
  auto opened = LockedFile::open(path);
  LockedFile* file = std::get_if<LockedFile>(&opened);
  const std::string digest = file != nullptr ? digest_hex(*file) : std::string();
  if (digest.size() != 64 || digest != expected_digest) return refusal_text(digest, expected_digest);
  // `opened` stays open until the launch has returned.
  return start_process(path, arg, file);
}

}  // namespace orvani::hub
