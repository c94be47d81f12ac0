# cmake -DIN=<file> | -DDIGEST=<hex>  -DOUT=<source> -P write_digest_source.cmake
# Writes a source file defining orvani::hub::EXPECTED_DIGEST. file(CONFIGURE)
# leaves the file untouched when its content is unchanged, so nothing
# recompiles needlessly.
if(DEFINED IN)
  file(SHA256 "${IN}" DIGEST)
endif()
file(CONFIGURE OUTPUT "${OUT}" @ONLY CONTENT [[
// Generated at build time. Do not edit.
#include "hub/expected_digest.h"

namespace orvani::hub {
extern const std::string_view EXPECTED_DIGEST = "@DIGEST@";
}  // namespace orvani::hub
]])
