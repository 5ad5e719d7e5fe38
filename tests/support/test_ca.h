#pragma once
// A certificate authority made at test time, so TLS tests never depend on files or on the
// network: it issues server certificates for any host name and hands out PEM texts.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Quonvelli Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The authority's own certificate: what a client adds to its trust.
  const std::string& cert_pem() const;

  // A server certificate valid now for these DNS names (and 127.0.0.1), signed by this CA.
  TestCertificate issue(const std::vector<std::string>& dns_names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A test CA whose certificate is all this process trusts (SSL_CERT_FILE names a file of it)
// while it lives.
class TrustedTestCa : public TestCa {
 public:
  TrustedTestCa() : trust_("SSL_CERT_FILE", written()) {}

 private:
  std::string written() const {
    const std::string file = (dir_.path() / "ca.pem").string();
    std::ofstream(file) << cert_pem();
    return file;
  }

  TempDir dir_;
  ScopedEnv trust_;
};

}  // namespace qv::test
