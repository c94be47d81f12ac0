// Prints the SHA-256 of each file argument the way the start route computes
// it (4096-byte reads), so that bench/digest.sh can time it against openssl.
#include <cstdio>
#include <string>

#include "service/hub/supervisor/start.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string digest = orvani::hub::file_digest_hex(argv[i]);
    if (digest.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::printf("%s  %s\n", digest.c_str(), argv[i]);
  }
  return 0;
}
