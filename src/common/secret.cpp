/*
 * Wipes memory with OpenSSL, skipping null or empty ranges, and compares keys in constant time.
 */
#include "common/secret.h"

#include <openssl/crypto.h>

namespace pt {

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool SecretKey::operator==(const SecretKey& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

}  // namespace pt
