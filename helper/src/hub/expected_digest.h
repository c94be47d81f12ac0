#pragma once
// EXPECTED_DIGEST: the SHA-256 (64 lowercase hex characters) of the one program
// the service may start. Each executable links the definition generated for it
// at build time (see cmake/AllowedDigest.cmake).

#include <string_view>

namespace orvani::hub {

extern const std::string_view EXPECTED_DIGEST;

}  // namespace orvani::hub
