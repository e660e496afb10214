// Owning handles for the OpenSSL objects the crypto code makes: each frees
// its object with OpenSSL's own release function. And the algorithms that
// the hot calls share, fetched once for the process.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace pt {

template <auto Free>
struct OpensslFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, OpensslFree<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<&EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpensslFree<&EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpensslFree<&EVP_CIPHER_CTX_free>>;

// The algorithms of the hot calls, each fetched on the first call and kept
// for the process: a call that names its algorithm instead (the one-shot
// SHA256() and HMAC(), or EVP_sha256(), EVP_aes_128_gcm() and
// EVP_chacha20_poly1305() at each start) looks it up each time.
const EVP_MD* sha256_algorithm();
const EVP_CIPHER* aes_128_gcm_algorithm();        // MLS messages
const EVP_CIPHER* chacha20_poly1305_algorithm();  // the sealed state files

}  // namespace pt
