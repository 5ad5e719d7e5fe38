/*
 * Makes a throwaway certificate authority in memory with OpenSSL and issues server certificates
 * signed by it. The CA's key and certificate are built once in the constructor; issue() then makes
 * a fresh key for a certificate and returns both as PEM. Extensions are added before signing,
 * because the signature covers them.
 */
#include "tests/support/test_ca.h"

#include <atomic>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context carries both certificates because key identifiers are computed from them: the
// subject's from its own key, the authority's from the issuer.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn) {
  // Shared by all CAs in the process, so no two certificates get the same serial number.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starts an hour in the past, so a slightly slow clock still accepts the certificate; it ends 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), common_name);
  X509* c = impl_->cert.get();
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key that new_cert set; issue() needs this identifier for its "keyid:always"
  // extension.
  add_ext(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "CA signing failed");
  impl_->pem = cert_to_pem(c);
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

TestCertificate TestCa::issue(const std::vector<std::string>& dns_names) const {
  check(!dns_names.empty(), "a certificate needs a name");
  Key key = new_key();
  Cert cert = new_cert(key.get(), dns_names.front());
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(impl_->cert.get()));
  std::string san;
  for (const auto& n : dns_names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  add_ext(c, impl_->cert.get(), NID_subject_alt_name, san);
  add_ext(c, impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(c, impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(c, impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "certificate signing failed");
  return TestCertificate{cert_to_pem(c), key_to_pem(key.get())};
}

}  // namespace qv::test
