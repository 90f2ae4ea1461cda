#include "util/crypto_library.h"

#include <string>

#include "util/shared_library.h"

namespace kelo {

/// Opens the library and fills in a CryptoLibrary; kept apart so that the table's function
/// pointers are written in one place only.
class CryptoLoader {
 public:
  [[nodiscard]] static Result<const CryptoLibrary*> load() {
    // The soname of OpenSSL 3's libcrypto, the ABI the headers built against describe. It
    // initialises itself on first use, safely from any thread.
    auto opened = open_shared_library("libcrypto.so.3", "OpenSSL's libcrypto");
    if (!opened) {
      return fail(opened.error());
    }
    void* handle = *opened;
    // Kept for the life of the process, like the handle: threads may use it until the end.
    static CryptoLibrary library;
    if (!find_function(handle, "EVP_Digest", library.digest) ||
        !find_function(handle, "EVP_sha256", library.sha256) ||
        !find_function(handle, "RAND_bytes", library.rand_bytes) ||
        !find_function(handle, "EVP_aes_256_gcm", library.aes_256_gcm) ||
        !find_function(handle, "EVP_CIPHER_CTX_new", library.cipher_ctx_new_) ||
        !find_function(handle, "EVP_CIPHER_CTX_free", library.cipher_ctx_free_) ||
        !find_function(handle, "EVP_CIPHER_CTX_ctrl", library.cipher_ctx_ctrl) ||
        !find_function(handle, "EVP_EncryptInit_ex", library.encrypt_init_ex) ||
        !find_function(handle, "EVP_EncryptUpdate", library.encrypt_update) ||
        !find_function(handle, "EVP_EncryptFinal_ex", library.encrypt_final_ex) ||
        !find_function(handle, "EVP_DecryptInit_ex", library.decrypt_init_ex) ||
        !find_function(handle, "EVP_DecryptUpdate", library.decrypt_update) ||
        !find_function(handle, "EVP_DecryptFinal_ex", library.decrypt_final_ex)) {
      return fail(unusable_library(handle, "OpenSSL's libcrypto"));
    }
    return &library;
  }
};

[[nodiscard]] Result<const CryptoLibrary*> CryptoLibrary::get() {
  // A function-local static is made once, even when threads ask at the same moment.
  static const Result<const CryptoLibrary*> loaded = CryptoLoader::load();
  return loaded;
}

}  // namespace kelo
