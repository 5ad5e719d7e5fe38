/*
 * Plays a model provider for a fixed host and starts the program against it. A raw TLS server
 * turns each request into a `RecordedRequest`, stores it under the mutex, then sends back what the
 * handler returns. The program's network maps port 443 of the host to the server's own port, so
 * the server must be up before that network is built.
 */
#include "tests/support/hosted_provider.h"

#include <mutex>

#include "tests/support/raw_http_server.h"

namespace qv::test {

struct HostedProvider::Impl {
  Handler handler;
  mutable std::mutex mu;
  std::vector<RecordedRequest> seen;
  std::unique_ptr<RawHttpServer> server;
};

HostedProvider::HostedProvider(const TestCa& ca, const std::string& host, Handler handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  const TestCertificate cert = ca.issue({host});
  // The server is owned by `Impl`; a strong pointer in its callback would form a cycle and keep
  // both alive for good.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server = std::make_unique<RawHttpServer>(
      [weak](const RawRequest& raw) {
        auto impl = weak.lock();
        if (!impl) return RawReply::text(503, "gone");
        RecordedRequest request{raw.method, raw.target, raw.headers, raw.body};
        {
          // Held for the push alone, so the handler may itself call `requests()`.
          std::lock_guard lock(impl->mu);
          impl->seen.push_back(request);
        }
        const FakeReply reply = impl->handler(request);
        return RawReply::text(reply.status, reply.body(), reply.headers);
      },
      RawTls{cert.cert_pem, cert.key_pem});
}

HostedProvider::~HostedProvider() { impl_->server.reset(); }

int HostedProvider::port() const { return impl_->server->port(); }

std::vector<RecordedRequest> HostedProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// `net_` asks `provider_` for its port, so the members' declaration order matters.
HostedProviderProgram::HostedProviderProgram(const std::string& host, HostedProvider::Handler handler,
                                             const std::function<void(const ProgramHome&)>& prepare)
    : provider_(ca_, host, std::move(handler)),
      net_(ca_, {{host, "127.0.0.1"}}, {{"127.0.0.1", 443, provider_.port()}}) {
  if (prepare) prepare(home_);
  program_ = std::make_unique<RunningProgram>(home_, net_.env(), -1, net_.launch());
}

std::unique_ptr<WsClient> HostedProviderProgram::connect(std::string_view window) {
  return net_.connect(*program_, window);
}

}  // namespace qv::test
