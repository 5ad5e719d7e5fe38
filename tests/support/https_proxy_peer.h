#pragma once
// An https forward proxy on 127.0.0.1 for proxy tests: TLS with a certificate given as PEM
// (see test_ca.h), then one CONNECT per connection. A CONNECT signed in with Basic for the
// peer's user name and password is answered 200 and relayed to one loopback port, whatever
// its target; any other gets 407. Each direction's end is passed on to the other side.
//
// Thread safety: the peer runs on its own thread; every public member may be called from
// any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class HttpsProxyPeer {
 public:
  struct Connect {
    std::string target;                        // "host:port" as asked
    std::optional<std::string> authorization;  // the Proxy-Authorization header
  };

  HttpsProxyPeer(std::string cert_pem, std::string key_pem, std::string user, std::string password, int relay_port);
  ~HttpsProxyPeer();
  HttpsProxyPeer(const HttpsProxyPeer&) = delete;
  HttpsProxyPeer& operator=(const HttpsProxyPeer&) = delete;

  int port() const;
  // Every CONNECT that arrived, in order; requests of another method are refused with 405.
  std::vector<Connect> connects() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
