/*
 * Stands in for libcrypto at link time: each extern "C" function below carries an OpenSSL name and
 * passes its arguments and result unchanged through a table of pointers taken from the real
 * library. load_crypto opens the library and fills such a table, crypto_api keeps one for the run,
 * and whichever forwarded call comes first triggers the load. A function takes part in three
 * places that must agree: its member in CryptoApi, its need line and its forwarder. The forwarders
 * add no checks or locks, so OpenSSL's own rules on ownership, return values and threads hold for
 * the callers.
 */
#include "app/platform/linux/openssl.h"

#include <stdexcept>
#include <string>

#include "app/platform/shared_library.h"

namespace qv::platform::openssl {

// Fills a fresh table by name and returns it whole or not at all. Nothing is cached here, so each
// call opens the library again. `library` must not be null, because the failure text builds a
// std::string from it.
Result<CryptoApi> load_crypto(const char* library) {
  // Both failures share this sentence and differ only in the reason. If HMAC were the name not
  // found, it would end: which could not be loaded: it has no HMAC. Install the libssl3 package.
  auto missing = [library](const std::string& why) {
    return fail("Quonvelli needs OpenSSL's libcrypto (" + std::string(library) + "), which could not be loaded: " +
                why + ". Install the libssl3 package.");
  };
  auto handle = SharedLibrary::open(library);
  if (!handle) return missing(handle.error().message);
  CryptoApi api;
  Symbols need(*handle);
  // The text and the member on each of these lines must name the same function, and the compiler
  // cannot tell when they differ. EVP_sha256 and EVP_sha1 have the same type, so swapping their
  // members would build and load, then hash with the wrong algorithm.
  need("BIO_free", api.BIO_free);
  need("BIO_new_mem_buf", api.BIO_new_mem_buf);
  need("BN_bin2bn", api.BN_bin2bn);
  need("BN_free", api.BN_free);
  need("ERR_clear_error", api.ERR_clear_error);
  need("EVP_Digest", api.EVP_Digest);
  need("EVP_DigestInit_ex", api.EVP_DigestInit_ex);
  need("EVP_DigestUpdate", api.EVP_DigestUpdate);
  need("EVP_DigestFinal_ex", api.EVP_DigestFinal_ex);
  need("EVP_DigestVerifyInit", api.EVP_DigestVerifyInit);
  need("EVP_DigestVerify", api.EVP_DigestVerify);
  need("EVP_MD_CTX_new", api.EVP_MD_CTX_new);
  need("EVP_MD_CTX_free", api.EVP_MD_CTX_free);
  need("EVP_PKEY_CTX_new_from_name", api.EVP_PKEY_CTX_new_from_name);
  need("EVP_PKEY_CTX_free", api.EVP_PKEY_CTX_free);
  need("EVP_PKEY_CTX_set_rsa_padding", api.EVP_PKEY_CTX_set_rsa_padding);
  need("EVP_PKEY_fromdata_init", api.EVP_PKEY_fromdata_init);
  need("EVP_PKEY_fromdata", api.EVP_PKEY_fromdata);
  need("EVP_PKEY_free", api.EVP_PKEY_free);
  need("EVP_sha256", api.EVP_sha256);
  need("EVP_sha1", api.EVP_sha1);
  need("HMAC", api.HMAC);
  need("SHA256", api.SHA256);
  need("OSSL_PARAM_BLD_new", api.OSSL_PARAM_BLD_new);
  need("OSSL_PARAM_BLD_push_BN", api.OSSL_PARAM_BLD_push_BN);
  need("OSSL_PARAM_BLD_to_param", api.OSSL_PARAM_BLD_to_param);
  need("OSSL_PARAM_BLD_free", api.OSSL_PARAM_BLD_free);
  need("OSSL_PARAM_free", api.OSSL_PARAM_free);
  need("PEM_read_bio_X509", api.PEM_read_bio_X509);
  need("X509_free", api.X509_free);
  need("X509_STORE_add_cert", api.X509_STORE_add_cert);
  need("CRYPTO_memcmp", api.CRYPTO_memcmp);
  need("OPENSSL_cleanse", api.OPENSSL_cleanse);
  need("RAND_bytes", api.RAND_bytes);
  need("PKCS5_PBKDF2_HMAC", api.PKCS5_PBKDF2_HMAC);
  need("EVP_aes_256_gcm", api.EVP_aes_256_gcm);
  need("EVP_aes_128_cbc", api.EVP_aes_128_cbc);
  need("EVP_aes_256_cbc", api.EVP_aes_256_cbc);
  need("EVP_CIPHER_CTX_set_padding", api.EVP_CIPHER_CTX_set_padding);
  need("EVP_CIPHER_CTX_new", api.EVP_CIPHER_CTX_new);
  need("EVP_CIPHER_CTX_free", api.EVP_CIPHER_CTX_free);
  need("EVP_CIPHER_CTX_ctrl", api.EVP_CIPHER_CTX_ctrl);
  need("EVP_EncryptInit_ex", api.EVP_EncryptInit_ex);
  need("EVP_EncryptUpdate", api.EVP_EncryptUpdate);
  need("EVP_EncryptFinal_ex", api.EVP_EncryptFinal_ex);
  need("EVP_DecryptInit_ex", api.EVP_DecryptInit_ex);
  need("EVP_DecryptUpdate", api.EVP_DecryptUpdate);
  need("EVP_DecryptFinal_ex", api.EVP_DecryptFinal_ex);
  need("BIO_ctrl", api.BIO_ctrl);
  need("BIO_ctrl_pending", api.BIO_ctrl_pending);
  need("BIO_new_bio_pair", api.BIO_new_bio_pair);
  need("BIO_read", api.BIO_read);
  need("BIO_write", api.BIO_write);
  need("CRYPTO_free", api.CRYPTO_free);
  need("ERR_get_error", api.ERR_get_error);
  need("ERR_lib_error_string", api.ERR_lib_error_string);
  need("ERR_reason_error_string", api.ERR_reason_error_string);
  need("EVP_DigestSign", api.EVP_DigestSign);
  need("EVP_DigestSignInit", api.EVP_DigestSignInit);
  need("EVP_PKCS82PKEY", api.EVP_PKCS82PKEY);
  need("EVP_PKEY_CTX_new", api.EVP_PKEY_CTX_new);
  need("EVP_PKEY_derive", api.EVP_PKEY_derive);
  need("EVP_PKEY_derive_init", api.EVP_PKEY_derive_init);
  need("EVP_PKEY_derive_set_peer", api.EVP_PKEY_derive_set_peer);
  need("EVP_PKEY_get_base_id", api.EVP_PKEY_get_base_id);
  need("EVP_PKEY_get_raw_public_key", api.EVP_PKEY_get_raw_public_key);
  need("EVP_PKEY_new_raw_private_key", api.EVP_PKEY_new_raw_private_key);
  need("EVP_PKEY_new_raw_public_key", api.EVP_PKEY_new_raw_public_key);
  need("X509_STORE_CTX_get_current_cert", api.X509_STORE_CTX_get_current_cert);
  need("X509_STORE_CTX_get_error_depth", api.X509_STORE_CTX_get_error_depth);
  need("X509_STORE_CTX_get_ex_data", api.X509_STORE_CTX_get_ex_data);
  need("X509_check_host", api.X509_check_host);
  need("X509_check_ip_asc", api.X509_check_ip_asc);
  need("d2i_PKCS8_PRIV_KEY_INFO", api.d2i_PKCS8_PRIV_KEY_INFO);
  need("PKCS8_PRIV_KEY_INFO_free", api.PKCS8_PRIV_KEY_INFO_free);
  need("i2d_X509", api.i2d_X509);
  // Checked once, after all the names have been asked for. Refusing a partial table here keeps
  // callers from meeting a null pointer for a name listed above. A member added to CryptoApi
  // without a need line would stay null and pass this check, since nothing asked for it.
  if (need.absent() != nullptr) return missing(std::string("it has no ") + need.absent());
  // The pointers leave here while `handle` does not, so they count on the library staying loaded
  // after it is destroyed.
  return api;
}

// The forwarders below all come through here. If the static's initialiser throws, C++ leaves the
// static unset, so the next call tries the load again instead of finding an empty table. Nothing
// on the load path may call a forwarded libcrypto function, as that would re-enter the initialiser
// while it is still running.
const CryptoApi& crypto_api() {
  // CryptoApi holds only plain pointers and has no destructor to run, so once loaded it can still
  // be called through by other objects' destructors while the program exits.
  static const CryptoApi api = [] {
    auto loaded = load_crypto(kCryptoLibrary);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return *loaded;
  }();
  return api;
}

}  // namespace qv::platform::openssl

// OpenSSL's own names, standing where the library's definitions would be.
using qv::platform::openssl::crypto_api;

extern "C" {

// Inside each body the name after crypto_api() is the table's pointer, not the function being
// defined, so the call does not recurse. The signatures repeat the header's: C linkage allows no
// overloading, so a differing parameter list is a compile error rather than a second function.
int BIO_free(BIO* a) { return crypto_api().BIO_free(a); }
// The BIO reads straight from `buf` without copying, so the caller's bytes must outlive it. A
// negative `len` means the text is measured up to its terminating zero.
BIO* BIO_new_mem_buf(const void* buf, int len) { return crypto_api().BIO_new_mem_buf(buf, len); }
BIGNUM* BN_bin2bn(const unsigned char* s, int len, BIGNUM* ret) { return crypto_api().BN_bin2bn(s, len, ret); }
void BN_free(BIGNUM* a) { crypto_api().BN_free(a); }
void ERR_clear_error(void) { crypto_api().ERR_clear_error(); }
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  return crypto_api().EVP_Digest(data, count, md, size, type, impl);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return crypto_api().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) { return crypto_api().EVP_DigestUpdate(ctx, d, cnt); }
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return crypto_api().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  return crypto_api().EVP_DigestVerifyInit(ctx, pctx, type, e, pkey);
}
// 1 means the signature matches, 0 that it does not, and a negative value is some other failure.
// Callers must compare with 1, as a plain truth test would take a negative result for a match.
int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
  return crypto_api().EVP_DigestVerify(ctx, sig, siglen, tbs, tbslen);
}
EVP_MD_CTX* EVP_MD_CTX_new(void) { return crypto_api().EVP_MD_CTX_new(); }
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { crypto_api().EVP_MD_CTX_free(ctx); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_name(OSSL_LIB_CTX* libctx, const char* name, const char* propquery) {
  return crypto_api().EVP_PKEY_CTX_new_from_name(libctx, name, propquery);
}
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) { crypto_api().EVP_PKEY_CTX_free(ctx); }
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int pad_mode) {
  return crypto_api().EVP_PKEY_CTX_set_rsa_padding(ctx, pad_mode);
}
int EVP_PKEY_fromdata_init(EVP_PKEY_CTX* ctx) { return crypto_api().EVP_PKEY_fromdata_init(ctx); }
int EVP_PKEY_fromdata(EVP_PKEY_CTX* ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM params[]) {
  return crypto_api().EVP_PKEY_fromdata(ctx, ppkey, selection, params);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { crypto_api().EVP_PKEY_free(pkey); }
const EVP_MD* EVP_sha256(void) { return crypto_api().EVP_sha256(); }
const EVP_MD* EVP_sha1(void) { return crypto_api().EVP_sha1(); }
// With a null `out` the library writes to a static buffer of its own, which threads would
// overwrite for each other, so callers on several threads need to pass a buffer. SHA256 below does
// likewise when `md` is null.
unsigned char* HMAC(const EVP_MD* md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                    unsigned char* out, unsigned int* out_len) {
  return crypto_api().HMAC(md, key, key_len, data, data_len, out, out_len);
}
unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) { return crypto_api().SHA256(d, n, md); }
OSSL_PARAM_BLD* OSSL_PARAM_BLD_new(void) { return crypto_api().OSSL_PARAM_BLD_new(); }
int OSSL_PARAM_BLD_push_BN(OSSL_PARAM_BLD* bld, const char* key, const BIGNUM* bn) {
  return crypto_api().OSSL_PARAM_BLD_push_BN(bld, key, bn);
}
OSSL_PARAM* OSSL_PARAM_BLD_to_param(OSSL_PARAM_BLD* bld) { return crypto_api().OSSL_PARAM_BLD_to_param(bld); }
void OSSL_PARAM_BLD_free(OSSL_PARAM_BLD* bld) { crypto_api().OSSL_PARAM_BLD_free(bld); }
void OSSL_PARAM_free(OSSL_PARAM* p) { crypto_api().OSSL_PARAM_free(p); }
X509* PEM_read_bio_X509(BIO* bio, X509** x, pem_password_cb* cb, void* u) {
  return crypto_api().PEM_read_bio_X509(bio, x, cb, u);
}
void X509_free(X509* x) { crypto_api().X509_free(x); }
int X509_STORE_add_cert(X509_STORE* store, X509* x) { return crypto_api().X509_STORE_add_cert(store, x); }
// Zero means equal. A nonzero result does not say which side is greater, so it cannot serve for
// sorting. The time taken depends on `len` and not on where the bytes differ, unlike memcmp.
int CRYPTO_memcmp(const void* a, const void* b, size_t len) { return crypto_api().CRYPTO_memcmp(a, b, len); }
void OPENSSL_cleanse(void* ptr, size_t len) { crypto_api().OPENSSL_cleanse(ptr, len); }
int RAND_bytes(unsigned char* buf, int num) { return crypto_api().RAND_bytes(buf, num); }
int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      const EVP_MD* digest, int keylen, unsigned char* out) {
  return crypto_api().PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest, keylen, out);
}
const EVP_CIPHER* EVP_aes_256_gcm(void) { return crypto_api().EVP_aes_256_gcm(); }
const EVP_CIPHER* EVP_aes_128_cbc(void) { return crypto_api().EVP_aes_128_cbc(); }
const EVP_CIPHER* EVP_aes_256_cbc(void) { return crypto_api().EVP_aes_256_cbc(); }
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad) { return crypto_api().EVP_CIPHER_CTX_set_padding(ctx, pad); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return crypto_api().EVP_CIPHER_CTX_new(); }
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) { crypto_api().EVP_CIPHER_CTX_free(ctx); }
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return crypto_api().EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr);
}
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return crypto_api().EVP_EncryptInit_ex(ctx, cipher, impl, key, iv);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return crypto_api().EVP_EncryptUpdate(ctx, out, outl, in, inl);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return crypto_api().EVP_EncryptFinal_ex(ctx, out, outl);
}
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return crypto_api().EVP_DecryptInit_ex(ctx, cipher, impl, key, iv);
}
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return crypto_api().EVP_DecryptUpdate(ctx, out, outl, in, inl);
}
// With GCM a failure here means the tag did not match, so what EVP_DecryptUpdate already wrote
// must be thrown away. With CBC it reports bad padding or a bad length, and success is no proof
// that the data is unaltered.
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return crypto_api().EVP_DecryptFinal_ex(ctx, outm, outl);
}
// OpenSSL's headers build many BIO calls, BIO_reset among them, as macros over this one function,
// so it is needed even where no caller names it.
long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) { return crypto_api().BIO_ctrl(bp, cmd, larg, parg); }
size_t BIO_ctrl_pending(BIO* b) { return crypto_api().BIO_ctrl_pending(b); }
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
  return crypto_api().BIO_new_bio_pair(bio1, writebuf1, bio2, writebuf2);
}
int BIO_read(BIO* b, void* data, int dlen) { return crypto_api().BIO_read(b, data, dlen); }
int BIO_write(BIO* b, const void* data, int dlen) { return crypto_api().BIO_write(b, data, dlen); }
// Callers usually reach this through the OPENSSL_free macro, which supplies `file` and `line`.
// Memory that OpenSSL allocated has to go back this way and not through free.
void CRYPTO_free(void* ptr, const char* file, int line) { crypto_api().CRYPTO_free(ptr, file, line); }
unsigned long ERR_get_error(void) { return crypto_api().ERR_get_error(); }
const char* ERR_lib_error_string(unsigned long e) { return crypto_api().ERR_lib_error_string(e); }
const char* ERR_reason_error_string(unsigned long e) { return crypto_api().ERR_reason_error_string(e); }
// A null `sigret` only stores the largest possible signature size in `siglen`, so a caller can ask
// first, allocate, then call again to sign. EVP_PKEY_derive below works the same way with a null
// `key`.
int EVP_DigestSign(EVP_MD_CTX* ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  return crypto_api().EVP_DigestSign(ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  return crypto_api().EVP_DigestSignInit(ctx, pctx, type, e, pkey);
}
EVP_PKEY* EVP_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO* p8) { return crypto_api().EVP_PKCS82PKEY(p8); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, ENGINE* e) { return crypto_api().EVP_PKEY_CTX_new(pkey, e); }
int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen) {
  return crypto_api().EVP_PKEY_derive(ctx, key, keylen);
}
int EVP_PKEY_derive_init(EVP_PKEY_CTX* ctx) { return crypto_api().EVP_PKEY_derive_init(ctx); }
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
  return crypto_api().EVP_PKEY_derive_set_peer(ctx, peer);
}
int EVP_PKEY_get_base_id(const EVP_PKEY* pkey) { return crypto_api().EVP_PKEY_get_base_id(pkey); }
int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, unsigned char* pub, size_t* len) {
  return crypto_api().EVP_PKEY_get_raw_public_key(pkey, pub, len);
}
EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, ENGINE* e, const unsigned char* priv, size_t len) {
  return crypto_api().EVP_PKEY_new_raw_private_key(type, e, priv, len);
}
EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* e, const unsigned char* pub, size_t len) {
  return crypto_api().EVP_PKEY_new_raw_public_key(type, e, pub, len);
}
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx) {
  return crypto_api().X509_STORE_CTX_get_current_cert(ctx);
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx) {
  return crypto_api().X509_STORE_CTX_get_error_depth(ctx);
}
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx) {
  return crypto_api().X509_STORE_CTX_get_ex_data(ctx, idx);
}
int X509_check_host(X509* x, const char* chk, size_t chklen, unsigned int flags, char** peername) {
  return crypto_api().X509_check_host(x, chk, chklen, flags, peername);
}
int X509_check_ip_asc(X509* x, const char* ipasc, unsigned int flags) {
  return crypto_api().X509_check_ip_asc(x, ipasc, flags);
}
// On success `*in` is moved past the bytes that were read, so a caller that needs the start again
// should pass a copy of its pointer. Null means the bytes could not be parsed.
PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO** a, const unsigned char** in, long len) {
  return crypto_api().d2i_PKCS8_PRIV_KEY_INFO(a, in, len);
}
void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO* a) { crypto_api().PKCS8_PRIV_KEY_INFO_free(a); }
// A null `out` only returns the length. If `*out` is null the library allocates the buffer, to be
// released with OPENSSL_free; otherwise it writes to `*out` and moves that pointer past the end.
int i2d_X509(const X509* a, unsigned char** out) { return crypto_api().i2d_X509(a, out); }
}
