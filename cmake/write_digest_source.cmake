# cmake -DIN=<file> | -DDIGEST=<hex>  -DOUT=<source> -P write_digest_source.cmake
# Writes a source file defining orvani::hub::EXPECTED_DIGEST; the file is only
# touched when the digest changes, so nothing recompiles needlessly.
if(DEFINED IN)
  file(SHA256 "${IN}" DIGEST)
endif()
set(text "// Generated at build time. Do not edit.\n#include \"service/hub/expected_digest.h\"\n\nnamespace orvani::hub {\nextern const std::string_view EXPECTED_DIGEST = \"${DIGEST}\";\n}  // namespace orvani::hub\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
