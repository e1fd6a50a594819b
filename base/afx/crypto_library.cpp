/*
 * Looks up libcrypto's digest functions and stores them in one process-wide table the first time
 * LoadCrypto runs; Crypto() hands out that table.
 */
#include "base/afx/crypto_library.h"

#include "base/afx/shared_library.h"

namespace {

CryptoCalls g_crypto;

}  // namespace

bool LoadCrypto(std::string* error) {
  // The function-local static is built once, even when several threads make the first call
  // together.
  static SharedLibrary library("libcrypto.so.3");
  return library.Load(
      [](SharedLibrary& lib) {
        CryptoCalls& c = g_crypto;
        // The && chain stops at the first missing symbol and leaves the later entries unset;
        // success needs all ten.
        return lib.Find(c.EVP_md5, "EVP_md5") && lib.Find(c.EVP_sha1, "EVP_sha1") &&
               lib.Find(c.EVP_sha256, "EVP_sha256") &&
               lib.Find(c.EVP_MD_CTX_new, "EVP_MD_CTX_new") &&
               lib.Find(c.EVP_DigestInit_ex, "EVP_DigestInit_ex") &&
               lib.Find(c.EVP_DigestUpdate, "EVP_DigestUpdate") &&
               lib.Find(c.EVP_DigestFinal_ex, "EVP_DigestFinal_ex") &&
               lib.Find(c.EVP_MD_CTX_free, "EVP_MD_CTX_free") &&
               lib.Find(c.OPENSSL_init_crypto, "OPENSSL_init_crypto") &&
               lib.Find(c.EVP_Digest, "EVP_Digest");
      },
      error);
}

const CryptoCalls& Crypto() {
  return g_crypto;
}
