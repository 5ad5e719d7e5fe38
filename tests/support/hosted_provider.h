#pragma once
// A model provider on the fixed host the program knows it by (api.anthropic.com and the
// like), played over TLS on the loopback interface with a certificate the test's CA issued
// for that host. Each request is recorded and answered with a `FakeProvider` reply (its
// status, headers and whole body), so the wire-format builders of fake_provider.h serve here
// too. The program reaches it inside a `PrivateNetwork` that names the host:
//
//   if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   test::HostedProviderProgram run("api.anthropic.com", handler, [](const test::ProgramHome& home) { ... });
//   auto settings = run.connect("settings");
//
// Thread safety: the server runs on its own thread; every public member may be called from
// any thread. The handler runs on the server's thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_provider.h"
#include "tests/support/private_network.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_client.h"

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

// The real program inside a private network whose one fixed host is `host`, played by a
// `HostedProvider` with `handler`; `prepare` writes the home's stores before the start.
class HostedProviderProgram {
 public:
  HostedProviderProgram(const std::string& host, HostedProvider::Handler handler,
                        const std::function<void(const ProgramHome&)>& prepare);
  HostedProvider& provider() { return provider_; }
  RunningProgram& program() { return *program_; }
  // A window's connection; null, with the test failed, when the program did not start.
  std::unique_ptr<WsClient> connect(std::string_view window);
  std::string log() const { return net_.log(); }

 private:
  TestCa ca_;
  HostedProvider provider_;
  PrivateNetwork net_;
  ProgramHome home_;
  std::unique_ptr<RunningProgram> program_;
};

}  // namespace qv::test
