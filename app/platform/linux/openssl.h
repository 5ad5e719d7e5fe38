#pragma once
// Internal to app/platform: OpenSSL's libcrypto, loaded the first time a digest, a signature
// check or a certificate needs it, and libssl, loaded with the first TLS context. The program
// links only OpenSSL's headers; linux/openssl.cpp and linux/openssl_tls.cpp define the
// functions the program calls, each answered by the library's own through the tables below,
// so callers keep OpenSSL's names. libcurl, loaded late too, brings the same libssl.so.3 and
// libcrypto.so.3, so all share one OpenSSL.
//
// Thread safety: each table is loaded once (the first caller waits for the others) and never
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
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "app/core/result.h"

namespace qv::platform::openssl {

// The library Debian's libssl3 package ships.
inline constexpr const char* kCryptoLibrary = "libcrypto.so.3";
inline constexpr const char* kTlsLibrary = "libssl.so.3";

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
  decltype(&::BIO_ctrl) BIO_ctrl = nullptr;
  decltype(&::BIO_ctrl_pending) BIO_ctrl_pending = nullptr;
  decltype(&::BIO_new_bio_pair) BIO_new_bio_pair = nullptr;
  decltype(&::BIO_read) BIO_read = nullptr;
  decltype(&::BIO_write) BIO_write = nullptr;
  decltype(&::CRYPTO_free) CRYPTO_free = nullptr;
  decltype(&::ERR_get_error) ERR_get_error = nullptr;
  decltype(&::ERR_lib_error_string) ERR_lib_error_string = nullptr;
  decltype(&::ERR_reason_error_string) ERR_reason_error_string = nullptr;
  decltype(&::EVP_DigestSign) EVP_DigestSign = nullptr;
  decltype(&::EVP_DigestSignInit) EVP_DigestSignInit = nullptr;
  decltype(&::EVP_PKCS82PKEY) EVP_PKCS82PKEY = nullptr;
  decltype(&::EVP_PKEY_CTX_new) EVP_PKEY_CTX_new = nullptr;
  decltype(&::EVP_PKEY_derive) EVP_PKEY_derive = nullptr;
  decltype(&::EVP_PKEY_derive_init) EVP_PKEY_derive_init = nullptr;
  decltype(&::EVP_PKEY_derive_set_peer) EVP_PKEY_derive_set_peer = nullptr;
  decltype(&::EVP_PKEY_get_base_id) EVP_PKEY_get_base_id = nullptr;
  decltype(&::EVP_PKEY_get_raw_public_key) EVP_PKEY_get_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_new_raw_private_key) EVP_PKEY_new_raw_private_key = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key = nullptr;
  decltype(&::X509_STORE_CTX_get_current_cert) X509_STORE_CTX_get_current_cert = nullptr;
  decltype(&::X509_STORE_CTX_get_error_depth) X509_STORE_CTX_get_error_depth = nullptr;
  decltype(&::X509_STORE_CTX_get_ex_data) X509_STORE_CTX_get_ex_data = nullptr;
  decltype(&::X509_check_host) X509_check_host = nullptr;
  decltype(&::X509_check_ip_asc) X509_check_ip_asc = nullptr;
  decltype(&::d2i_PKCS8_PRIV_KEY_INFO) d2i_PKCS8_PRIV_KEY_INFO = nullptr;
  decltype(&::PKCS8_PRIV_KEY_INFO_free) PKCS8_PRIV_KEY_INFO_free = nullptr;
  decltype(&::i2d_X509) i2d_X509 = nullptr;
};

// Loads `library` and resolves the table, or says why it cannot.
Result<CryptoApi> load_crypto(const char* library);

// The loaded table. A missing libcrypto is a broken installation: the first call throws with
// the sentence of `load_crypto`, and the program's panic hook reports it.
const CryptoApi& crypto_api();

// libssl's functions the TLS streams call.
struct TlsApi {
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
  decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
  decltype(&::SSL_CTX_get_default_passwd_cb_userdata) SSL_CTX_get_default_passwd_cb_userdata = nullptr;
  decltype(&::SSL_CTX_get_ex_data) SSL_CTX_get_ex_data = nullptr;
  decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
  decltype(&::SSL_CTX_set_default_passwd_cb_userdata) SSL_CTX_set_default_passwd_cb_userdata = nullptr;
  decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
  decltype(&::SSL_CTX_set_ex_data) SSL_CTX_set_ex_data = nullptr;
  decltype(&::SSL_CTX_set_options) SSL_CTX_set_options = nullptr;
  decltype(&::SSL_accept) SSL_accept = nullptr;
  decltype(&::SSL_connect) SSL_connect = nullptr;
  decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
  decltype(&::SSL_free) SSL_free = nullptr;
  decltype(&::SSL_get1_peer_certificate) SSL_get1_peer_certificate = nullptr;
  decltype(&::SSL_get_error) SSL_get_error = nullptr;
  decltype(&::SSL_get_ex_data) SSL_get_ex_data = nullptr;
  decltype(&::SSL_get_ex_data_X509_STORE_CTX_idx) SSL_get_ex_data_X509_STORE_CTX_idx = nullptr;
  decltype(&::SSL_get_shutdown) SSL_get_shutdown = nullptr;
  decltype(&::SSL_get_verify_callback) SSL_get_verify_callback = nullptr;
  decltype(&::SSL_get_verify_mode) SSL_get_verify_mode = nullptr;
  decltype(&::SSL_new) SSL_new = nullptr;
  decltype(&::SSL_read) SSL_read = nullptr;
  decltype(&::SSL_set_bio) SSL_set_bio = nullptr;
  decltype(&::SSL_set_ex_data) SSL_set_ex_data = nullptr;
  decltype(&::SSL_set_verify) SSL_set_verify = nullptr;
  decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
  decltype(&::SSL_write) SSL_write = nullptr;
  decltype(&::TLS_client_method) TLS_client_method = nullptr;
  decltype(&::TLS_method) TLS_method = nullptr;
  decltype(&::TLS_server_method) TLS_server_method = nullptr;
};

// Loads `library` and resolves the table, or says why it cannot.
Result<TlsApi> load_tls(const char* library);

// The loaded table; a missing libssl throws with the sentence of `load_tls` at the first call.
const TlsApi& tls_api();

}  // namespace qv::platform::openssl
