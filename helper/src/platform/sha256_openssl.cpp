/*
 * Computes a digest in one OpenSSL context per object: the constructor prepares it, update feeds
 * it in call order, finish reads the result, and a failing call is fatal.
 */
#include <openssl/evp.h>

#include "platform/fatal.h"
#include "platform/sha256.h"

namespace orvani {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Freeing a null context is a no-op.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The null test comes first, so initialisation never sees a missing context.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    fatal("EVP_DigestInit_ex(SHA-256) failed");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) fatal("EVP_DigestUpdate failed");
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    fatal("EVP_DigestFinal_ex failed");
  }
  return digest;
}

}  // namespace orvani
