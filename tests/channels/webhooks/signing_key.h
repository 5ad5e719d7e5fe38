#pragma once
// An RSA key made for the test run that signs JSON Web Tokens (or any bytes), with its public
// half as a JWK and its private half as the PKCS#8 PEM of a service-account key file.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/core/base64.h"
#include "app/core/json.h"

namespace qv::channels::test_support {

// An RSA key that signs any bytes, and its public half as a JWK.
class SigningKey {
 public:
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) > 0 &&
                EVP_PKEY_generate(ctx.get(), &key_) > 0);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    EXPECT_TRUE(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                EVP_DigestSign(md.get(), nullptr, &size, bytes, data.size()) == 1);
    std::string signature(size, '\0');
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes, data.size()), 1);
    signature.resize(size);
    return signature;
  }
  std::string private_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }
  Json jwk(std::string kid) const {
    return Json{{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"n", part(OSSL_PKEY_PARAM_RSA_N)}, {"e", part(OSSL_PKEY_PARAM_RSA_E)}};
  }
  // "header.claims.signature".
  std::string token(const Json& header, const Json& claims) const {
    const std::string data = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    return data + "." + base64url_encode(sign(data));
  }

 private:
  std::string part(const char* name) const {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_, name, &bn), 1);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return base64url_encode(bytes);
  }
  EVP_PKEY* key_ = nullptr;
};


}  // namespace qv::channels::test_support
