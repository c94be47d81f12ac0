/*
 * Computes a digest through BCrypt: the constructor opens a provider and creates a hash from it,
 * update feeds that hash in call order and finish reads it out. Each call's status goes through
 * one check that makes failure fatal.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/fatal.h"
#include "platform/sha256.h"

namespace orvani {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash goes first because it was created from the provider.
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {
// Error statuses are negative; zero and positive ones pass.
void check(NTSTATUS status, const char* what) {
  if (status < 0) fatal(what);
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  check(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
        "BCryptOpenAlgorithmProvider(SHA256) failed");
  // With no buffer given, BCrypt allocates the hash object's memory itself.
  check(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash failed");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
  // BCryptHashData takes a non-const pointer but does not write through it.
  auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
  check(BCryptHashData(state_->hash, data, static_cast<ULONG>(bytes.size()), 0), "BCryptHashData failed");
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  check(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0),
        "BCryptFinishHash failed");
  return digest;
}

}  // namespace orvani
