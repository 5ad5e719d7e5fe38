#pragma once
// A loopback LINE Messaging API: the bot's info, the webhook address, profiles, the loading
// animation, and reply and push requests, each recorded. An answer can be scripted per
// "METHOD /path" (status and body), used once in order; the rest get LINE's usual answers.
// Served over TLS as api.line.me (the options lead the real host there), or as plain HTTP
// under "/v2/bot" for the whole program.
//
// Thread safety: the server thread runs the handler; one mutex guards the scripts and records.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::test {

class LineApiPeer {
 public:
  struct Call {
    std::string method;
    std::string path;  // below "/v2/bot"
    std::string authorization;
    nlohmann::json body;
  };

  // Plain HTTP; the program reaches it through `base()`.
  LineApiPeer() : server_(std::make_unique<RawHttpServer>([this](const RawRequest& r) { return answer(r); })) {}
  // As api.line.me over TLS; `options()` lead the host here.
  explicit LineApiPeer(const TestCa& ca) {
    auto served = serve_hosts(ca, {"api.line.me"}, [this](const RawRequest& r) { return answer(r); });
    server_ = std::move(served.server);
    options_ = std::move(served.options);
  }
  ~LineApiPeer() { server_.reset(); }

  std::string base() const { return server_->url("/v2/bot"); }
  const http::HttpClientOptions& options() const { return options_; }

  void script(const std::string& method_path, int status, nlohmann::json body) {
    std::lock_guard lock(mu_);
    scripted_[method_path].push_back({status, std::move(body)});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls to one path ("/message/push"), in order.
  std::vector<Call> calls(const std::string& path) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  // Every text sent by reply or push, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.path == "/message/reply" || c.path == "/message/push")
        for (auto& m : c.body["messages"]) out.push_back(m["text"].get<std::string>());
    return out;
  }

 private:
  RawReply answer(const RawRequest& r) {
    std::string path = r.target;
    if (path.starts_with("/v2/bot")) path.erase(0, 7);
    std::lock_guard lock(mu_);
    calls_.push_back({r.method, path, r.header("Authorization").value_or(""),
                      nlohmann::json::parse(r.body.empty() ? "null" : r.body, nullptr, false)});
    auto& queue = scripted_[r.method + " " + path];
    if (!queue.empty()) {
      auto [status, body] = std::move(queue.front());
      queue.pop_front();
      return RawReply::text(status, body.dump(), {{"Content-Type", "application/json"}});
    }
    nlohmann::json body = nlohmann::json::object();
    if (path == "/info") body = {{"userId", "Ubot0000000000000000000000000000"}, {"displayName", "Quon"}};
    else if (path == "/channel/webhook/endpoint" && r.method == "GET") body = {{"endpoint", "x"}, {"active", true}};
    else if (path.starts_with("/profile/") || path.find("/member/") != std::string::npos) body = {{"displayName", " Ana "}};
    return RawReply::text(200, body.dump(), {{"Content-Type", "application/json"}});
  }

  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, nlohmann::json>>> scripted_;  // guarded by mu_
  std::vector<Call> calls_;                                                      // guarded by mu_
  http::HttpClientOptions options_;
  std::unique_ptr<RawHttpServer> server_;
};

}  // namespace qv::test
