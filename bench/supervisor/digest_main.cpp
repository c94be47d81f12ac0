// Prints the SHA-256 of each file argument the way the start route computes
// it (the file opened as for a start, 4096-byte reads), so that
// bench/supervisor/digest.sh can time it against openssl.
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/system_error.h"
#include "hub/supervisor/start.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto opened = orvani::LockedFile::open(argv[i]);
    auto digest = orvani::error_of(opened) != nullptr
                      ? orvani::OsResult<std::string>(std::get<orvani::OsError>(opened))
                      : orvani::hub::digest_hex(std::get<orvani::LockedFile>(opened));
    if (const orvani::OsError* error = orvani::error_of(digest)) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[i], orvani::system_error_text(error->code).c_str());
      return 1;
    }
    std::printf("%s  %s\n", std::get<std::string>(digest).c_str(), argv[i]);
  }
  return 0;
}
