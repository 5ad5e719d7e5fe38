#pragma once
// A model provider on the fixed host the program knows it by (api.anthropic.com and the
// like), played over TLS on the loopback interface with a certificate the test's CA issued
// for that host. Each request is recorded and answered with a `FakeProvider` reply (its
// status, headers and whole body), so the wire-format builders of fake_provider.h serve here
// too. The program reaches it inside a `PrivateNetwork` that names the host:
//
//   test::TestCa ca;
//   test::HostedProvider anthropic(ca, "api.anthropic.com", handler);
//   test::PrivateNetwork net(ca, {{"api.anthropic.com", "127.0.0.1"}}, {{"127.0.0.1", 443, anthropic.port()}});
//
// Thread safety: the server runs on its own thread; every public member may be called from
// any thread. The handler runs on the server's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_provider.h"
#include "tests/support/test_ca.h"

namespace qv::test {

class HostedProvider {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;
  HostedProvider(const TestCa& ca, const std::string& host, Handler handler);
  ~HostedProvider();
  HostedProvider(const HostedProvider&) = delete;
  HostedProvider& operator=(const HostedProvider&) = delete;

  int port() const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
