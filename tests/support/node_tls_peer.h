#pragma once
// A Node server from tests/support/clients that serves HTTPS on 127.0.0.1 with a certificate
// from a test authority, run as a child on a port of its own (port 0 bound by the script,
// reported as "QV_LISTENING {port}" on its standard output), and the client options that
// reach its host names there and trust the authority.

#include <sys/types.h>

#include <string>
#include <vector>

#include "app/http/http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::test {

class NodeTlsPeer {
 public:
  // Runs `node clients/{script} CERT_FILE KEY_FILE {hosts[0]} {args...}`.
  NodeTlsPeer(const TestCa& ca, const std::string& script, std::vector<std::string> hosts,
              std::vector<std::string> args = {});
  ~NodeTlsPeer();
  NodeTlsPeer(const NodeTlsPeer&) = delete;
  NodeTlsPeer& operator=(const NodeTlsPeer&) = delete;

  int port() const { return port_; }  // 0: it did not start (see `log`)
  // "https://{host}:{port}" + path.
  std::string url(const std::string& host, const std::string& path = "") const;
  std::string log() const;
  // Trusts the authority and leads every host name to the peer, with no proxy in the way.
  http::HttpClientOptions client_options() const;

 private:
  TempDir dir_;
  std::string ca_pem_;
  std::vector<std::string> hosts_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv::test
