#pragma once
// Real host names served from loopback over TLS: one server whose certificate, issued by a
// test authority, names every host, and the client options that lead those names to it and
// trust the authority. Every other URL rule of the client stays as in production.

#include <memory>
#include <string>
#include <vector>

#include "app/http/http.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_ca.h"

namespace qv::test {

struct ServedHosts {
  std::unique_ptr<RawHttpServer> server;
  http::HttpClientOptions options;
};

// Client options that reach `hosts` at `port` on loopback, with no system proxy in the way.
inline http::HttpClientOptions options_for_hosts(const TestCa& ca, const std::vector<std::string>& hosts, int port) {
  http::HttpClientOptions options;
  options.proxy = platform::SystemProxy{};
  options.test.extra_trust_pem = ca.cert_pem();
  for (const auto& host : hosts) options.test.connect_to.push_back({host, 443, "127.0.0.1", port});
  return options;
}

inline ServedHosts serve_hosts(const TestCa& ca, const std::vector<std::string>& hosts, RawHandler handler) {
  const auto cert = ca.issue(hosts);
  auto server = std::make_unique<RawHttpServer>(std::move(handler), RawTls{cert.cert_pem, cert.key_pem});
  auto options = options_for_hosts(ca, hosts, server->port());
  return ServedHosts{std::move(server), std::move(options)};
}

}  // namespace qv::test
