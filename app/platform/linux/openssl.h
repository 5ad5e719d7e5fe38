#pragma once
// Internal to app/platform: OpenSSL's libcrypto, loaded the first time a digest, a signature
// check or a certificate needs it. The program links only OpenSSL's headers;
// linux/openssl.cpp defines the functions the program calls, each answered by the library's
// own through the table below, so callers keep OpenSSL's names. libcurl, loaded late too,
// brings the same libcrypto.so.3, so both share one OpenSSL.
//
// Thread safety: the table is loaded once (the first caller waits for the others) and never
// changes after that.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "app/core/result.h"

namespace qv::platform::openssl {

// The library Debian's libssl3 package ships.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";

struct CryptoApi {
  decltype(&::BIO_free) BIO_free = nullptr;
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf = nullptr;
  decltype(&::BN_bin2bn) BN_bin2bn = nullptr;
  decltype(&::BN_free) BN_free = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::EVP_Digest) EVP_Digest = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
  decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit = nullptr;
  decltype(&::EVP_DigestVerify) EVP_DigestVerify = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name = nullptr;
  decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
  decltype(&::EVP_PKEY_CTX_set_rsa_padding) EVP_PKEY_CTX_set_rsa_padding = nullptr;
  decltype(&::EVP_PKEY_fromdata_init) EVP_PKEY_fromdata_init = nullptr;
  decltype(&::EVP_PKEY_fromdata) EVP_PKEY_fromdata = nullptr;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_sha1) EVP_sha1 = nullptr;
  decltype(&::HMAC) HMAC = nullptr;
  decltype(&::SHA256) SHA256 = nullptr;
  decltype(&::OSSL_PARAM_BLD_new) OSSL_PARAM_BLD_new = nullptr;
  decltype(&::OSSL_PARAM_BLD_push_BN) OSSL_PARAM_BLD_push_BN = nullptr;
  decltype(&::OSSL_PARAM_BLD_to_param) OSSL_PARAM_BLD_to_param = nullptr;
  decltype(&::OSSL_PARAM_BLD_free) OSSL_PARAM_BLD_free = nullptr;
  decltype(&::OSSL_PARAM_free) OSSL_PARAM_free = nullptr;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509 = nullptr;
  decltype(&::X509_free) X509_free = nullptr;
  decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = nullptr;
  decltype(&::CRYPTO_memcmp) CRYPTO_memcmp = nullptr;
  decltype(&::OPENSSL_cleanse) OPENSSL_cleanse = nullptr;
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
  decltype(&::PKCS5_PBKDF2_HMAC) PKCS5_PBKDF2_HMAC = nullptr;
  decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm = nullptr;
  decltype(&::EVP_aes_128_cbc) EVP_aes_128_cbc = nullptr;
  decltype(&::EVP_aes_256_cbc) EVP_aes_256_cbc = nullptr;
  decltype(&::EVP_CIPHER_CTX_set_padding) EVP_CIPHER_CTX_set_padding = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex = nullptr;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate = nullptr;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex = nullptr;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex = nullptr;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate = nullptr;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex = nullptr;
};

// Loads `library` and resolves the table, or says why it cannot.
Result<CryptoApi> load_crypto(const char* library);

// The loaded table. A missing libcrypto is a broken installation: the first call throws with
// the sentence of `load_crypto`, and the program's panic hook reports it.
const CryptoApi& crypto_api();

}  // namespace qv::platform::openssl
