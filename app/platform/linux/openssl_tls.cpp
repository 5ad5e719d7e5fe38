/*
 * Does for libssl what linux/openssl.cpp does for libcrypto: the functions defined here forward to
 * pointers looked up in the real library when the first of them is called. The table is separate
 * from CryptoApi, so a run that calls none of these functions does not load libssl through here,
 * and either load can fail on its own. Objects pass between the two sets of functions, such as the
 * BIOs given to SSL_set_bio, so both tables must come from the same OpenSSL.
 */
#include "app/platform/linux/openssl.h"

#include <stdexcept>
#include <string>

#include "app/platform/shared_library.h"

namespace qv::platform::openssl {

// Keeps the same contract as load_crypto: a complete table or an error with the reason, and
// nothing cached.
Result<TlsApi> load_tls(const char* library) {
  auto missing = [library](const std::string& why) {
    return fail("Quonvelli needs OpenSSL's libssl (" + std::string(library) + "), which could not be loaded: " + why +
                ". Install the libssl3 package.");
  };
  auto handle = SharedLibrary::open(library);
  if (!handle) return missing(handle.error().message);
  TlsApi api;
  Symbols need(*handle);
  // Each text must match its member. SSL_accept and SSL_connect share one type, so a swapped pair
  // would compile and load, then play the wrong side of the handshake.
  need("SSL_CTX_ctrl", api.SSL_CTX_ctrl);
  need("SSL_CTX_free", api.SSL_CTX_free);
  need("SSL_CTX_get_cert_store", api.SSL_CTX_get_cert_store);
  need("SSL_CTX_get_default_passwd_cb_userdata", api.SSL_CTX_get_default_passwd_cb_userdata);
  need("SSL_CTX_get_ex_data", api.SSL_CTX_get_ex_data);
  need("SSL_CTX_new", api.SSL_CTX_new);
  need("SSL_CTX_set_default_passwd_cb_userdata", api.SSL_CTX_set_default_passwd_cb_userdata);
  need("SSL_CTX_set_default_verify_paths", api.SSL_CTX_set_default_verify_paths);
  need("SSL_CTX_set_ex_data", api.SSL_CTX_set_ex_data);
  need("SSL_CTX_set_options", api.SSL_CTX_set_options);
  need("SSL_accept", api.SSL_accept);
  need("SSL_connect", api.SSL_connect);
  need("SSL_ctrl", api.SSL_ctrl);
  need("SSL_free", api.SSL_free);
  need("SSL_get1_peer_certificate", api.SSL_get1_peer_certificate);
  need("SSL_get_error", api.SSL_get_error);
  need("SSL_get_ex_data", api.SSL_get_ex_data);
  need("SSL_get_ex_data_X509_STORE_CTX_idx", api.SSL_get_ex_data_X509_STORE_CTX_idx);
  need("SSL_get_shutdown", api.SSL_get_shutdown);
  need("SSL_get_verify_callback", api.SSL_get_verify_callback);
  need("SSL_get_verify_mode", api.SSL_get_verify_mode);
  need("SSL_new", api.SSL_new);
  need("SSL_read", api.SSL_read);
  need("SSL_set_bio", api.SSL_set_bio);
  need("SSL_set_ex_data", api.SSL_set_ex_data);
  need("SSL_set_verify", api.SSL_set_verify);
  need("SSL_shutdown", api.SSL_shutdown);
  need("SSL_write", api.SSL_write);
  need("TLS_client_method", api.TLS_client_method);
  need("TLS_method", api.TLS_method);
  need("TLS_server_method", api.TLS_server_method);
  // Ends the load if a name above was not found, so tls_api does not publish a table with a null
  // among them.
  if (need.absent() != nullptr) return missing(std::string("it has no ") + need.absent());
  return api;
}

// After a failed load the static stays unset, so a later TLS call tries again and can succeed once
// the library is there.
const TlsApi& tls_api() {
  static const TlsApi api = [] {
    auto loaded = load_tls(kTlsLibrary);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return *loaded;
  }();
  return api;
}

}  // namespace qv::platform::openssl

// OpenSSL's own names, standing where the library's definitions would be.
using qv::platform::openssl::tls_api;

extern "C" {

// Setters such as SSL_CTX_set_min_proto_version are macros over this function, so callers use it
// without naming it. SSL_ctrl plays the same part for SSL_set_tlsext_host_name.
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) { return tls_api().SSL_CTX_ctrl(ctx, cmd, larg, parg); }
void SSL_CTX_free(SSL_CTX* ctx) { tls_api().SSL_CTX_free(ctx); }
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) { return tls_api().SSL_CTX_get_cert_store(ctx); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
  return tls_api().SSL_CTX_get_default_passwd_cb_userdata(ctx);
}
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx) { return tls_api().SSL_CTX_get_ex_data(ctx, idx); }
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { return tls_api().SSL_CTX_new(meth); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
  tls_api().SSL_CTX_set_default_passwd_cb_userdata(ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { return tls_api().SSL_CTX_set_default_verify_paths(ctx); }
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data) { return tls_api().SSL_CTX_set_ex_data(ctx, idx, data); }
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) { return tls_api().SSL_CTX_set_options(ctx, op); }
int SSL_accept(SSL* ssl) { return tls_api().SSL_accept(ssl); }
int SSL_connect(SSL* ssl) { return tls_api().SSL_connect(ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { return tls_api().SSL_ctrl(ssl, cmd, larg, parg); }
void SSL_free(SSL* ssl) { tls_api().SSL_free(ssl); }
// The caller receives its own reference and must release it with X509_free. The result is null
// when the peer presented no certificate.
X509* SSL_get1_peer_certificate(const SSL* s) { return tls_api().SSL_get1_peer_certificate(s); }
// Has to follow the call that returned `ret_code` on the same thread, with no other OpenSSL call
// between, because it also looks at that thread's error queue. Entries left over from earlier work
// can distort the answer.
int SSL_get_error(const SSL* s, int ret_code) { return tls_api().SSL_get_error(s, ret_code); }
void* SSL_get_ex_data(const SSL* ssl, int idx) { return tls_api().SSL_get_ex_data(ssl, idx); }
int SSL_get_ex_data_X509_STORE_CTX_idx(void) { return tls_api().SSL_get_ex_data_X509_STORE_CTX_idx(); }
int SSL_get_shutdown(const SSL* ssl) { return tls_api().SSL_get_shutdown(ssl); }
SSL_verify_cb SSL_get_verify_callback(const SSL* s) { return tls_api().SSL_get_verify_callback(s); }
int SSL_get_verify_mode(const SSL* s) { return tls_api().SSL_get_verify_mode(s); }
SSL* SSL_new(SSL_CTX* ctx) { return tls_api().SSL_new(ctx); }
int SSL_read(SSL* ssl, void* buf, int num) { return tls_api().SSL_read(ssl, buf, num); }
// Hands both BIOs over to `s`, which releases them in SSL_free, so the caller must not free them
// again.
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { tls_api().SSL_set_bio(s, rbio, wbio); }
int SSL_set_ex_data(SSL* ssl, int idx, void* data) { return tls_api().SSL_set_ex_data(ssl, idx, data); }
void SSL_set_verify(SSL* s, int mode, SSL_verify_cb callback) { tls_api().SSL_set_verify(s, mode, callback); }
// 0 is not a failure: the closing alert was sent, but the peer's has not arrived yet.
int SSL_shutdown(SSL* s) { return tls_api().SSL_shutdown(s); }
int SSL_write(SSL* ssl, const void* buf, int num) { return tls_api().SSL_write(ssl, buf, num); }
const SSL_METHOD* TLS_client_method(void) { return tls_api().TLS_client_method(); }
const SSL_METHOD* TLS_method(void) { return tls_api().TLS_method(); }
const SSL_METHOD* TLS_server_method(void) { return tls_api().TLS_server_method(); }
}
