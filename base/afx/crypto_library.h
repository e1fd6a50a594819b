// libcrypto's digest functions, from the library opened when a run first needs a digest (an
// image recorded, an EWF set's media checked), never at the program's start.
#pragma once

#include <openssl/evp.h>

#include <string>

struct CryptoCalls {
  decltype(&::EVP_md5) EVP_md5;
  decltype(&::EVP_sha1) EVP_sha1;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::OPENSSL_init_crypto) OPENSSL_init_crypto;
  decltype(&::EVP_Digest) EVP_Digest;
};

// Opens libcrypto once (any thread; later calls give the first one's result); false, with why,
// when it or one of its functions is missing.
bool LoadCrypto(std::string* error);

// Valid once LoadCrypto has succeeded.
const CryptoCalls& Crypto();
