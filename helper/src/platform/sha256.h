#pragma once
// SHA-256 (FIPS 180-4) from the system: BCrypt on Windows, OpenSSL elsewhere.
// One object per digest; not thread-safe. A failure of the crypto library
// itself is a broken invariant and fatal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvani {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  // Ends the computation; the object must not be used afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvani
