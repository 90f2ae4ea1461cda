#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "util/result.h"

namespace kelo {

/// Owns one OpenSSL cipher context; freed exactly once. Move-only.
struct CipherContextFree {
  void (*free)(EVP_CIPHER_CTX*) = nullptr;
  void operator()(EVP_CIPHER_CTX* context) const { free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

/// OpenSSL's libcrypto, opened at run time the first time a message is sealed or opened, a
/// topic derived or random bytes drawn: only phone control needs it, and mapped at start-up
/// its large symbol tables alone cost kelo-app more than a megabyte of private memory. The
/// functions Kelo calls are looked up by name; they keep OpenSSL's own types, and their names
/// without the EVP_ prefix.
class CryptoLibrary {
 public:
  /// Opens libcrypto, once for the process. Every later call gives the same library, or the
  /// same error sentence. Safe from any thread.
  [[nodiscard]] static Result<const CryptoLibrary*> get();

  /// A new cipher context; null when libcrypto could not make one.
  [[nodiscard]] CipherContext cipher_context() const {
    return CipherContext(cipher_ctx_new_(), CipherContextFree{cipher_ctx_free_});
  }

  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl = nullptr;
  decltype(&::EVP_EncryptInit_ex) encrypt_init_ex = nullptr;
  decltype(&::EVP_EncryptUpdate) encrypt_update = nullptr;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final_ex = nullptr;
  decltype(&::EVP_DecryptInit_ex) decrypt_init_ex = nullptr;
  decltype(&::EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final_ex = nullptr;

 private:
  friend class CryptoLoader;

  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new_ = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free_ = nullptr;
};

}  // namespace kelo
