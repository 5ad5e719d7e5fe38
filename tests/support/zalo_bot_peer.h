#pragma once
// A loopback Zalo Bot Platform: "{base}/bot{token}/{method}" POSTs answered with its envelope.
// getMe names the bot, getWebhookInfo has no webhook, getUpdates hands out scripted answers
// (and 408, "no updates", after a short wait when none is left), sendMessage is recorded and
// can be dropped or refused a given number of times. Served over TLS as the platform's host
// (the options lead it here), or as plain HTTP for the whole program.
//
// Thread safety: the server thread runs the handler; one mutex guards scripts and records.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::test {

class ZaloBotPeer {
 public:
  struct Call {
    std::string token;
    std::string method;
    nlohmann::json body;
  };

  ZaloBotPeer() : server_(std::make_unique<RawHttpServer>([this](const RawRequest& r) { return answer(r); })) {}
  explicit ZaloBotPeer(const TestCa& ca) {
    auto served = serve_hosts(ca, {"bot-api.zaloplatforms.com"}, [this](const RawRequest& r) { return answer(r); });
    server_ = std::move(served.server);
    options_ = std::move(served.options);
  }
  ~ZaloBotPeer() { server_.reset(); }

  std::string base() const { return server_->url(""); }
  const http::HttpClientOptions& options() const { return options_; }

  // The next answer of `method` (status and envelope), used once.
  void script(const std::string& method, int status, nlohmann::json envelope) {
    std::lock_guard lock(mu_);
    scripted_[method].push_back({status, std::move(envelope)});
  }
  // The next getUpdates answers the update (or array of updates).
  void push_update(nlohmann::json result) { script("getUpdates", 200, {{"ok", true}, {"result", std::move(result)}}); }
  void drop_sends(int n) {
    std::lock_guard lock(mu_);
    drops_ = n;
  }
  std::vector<Call> calls(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.method == method) out.push_back(c);
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls("sendMessage")) out.push_back(c.body["text"].get<std::string>());
    return out;
  }

 private:
  static RawReply envelope(int status, const nlohmann::json& body) {
    return RawReply::text(status, body.dump(), {{"Content-Type", "application/json"}});
  }

  RawReply answer(const RawRequest& r) {
    // "/bot{token}/{method}"
    const auto slash = r.target.rfind('/');
    const std::string method = r.target.substr(slash + 1);
    const std::string token = r.target.starts_with("/bot") ? r.target.substr(4, slash - 4) : std::string();
    std::lock_guard lock(mu_);
    if (method == "sendMessage" && drops_ > 0) {
      --drops_;
      return RawReply().drop();
    }
    calls_.push_back({token, method, nlohmann::json::parse(r.body, nullptr, false)});
    auto& queue = scripted_[method];
    if (!queue.empty()) {
      auto [status, body] = std::move(queue.front());
      queue.pop_front();
      return envelope(status, body);
    }
    if (method == "getMe") return envelope(200, {{"ok", true}, {"result", {{"id", "900"}, {"account_name", "QuonBot"}}}});
    if (method == "getWebhookInfo") return envelope(200, {{"ok", true}, {"result", {{"url", " "}}}});
    if (method == "getUpdates") {
      RawReply idle;
      idle.pause(std::chrono::milliseconds(100));
      for (auto& step : envelope(200, {{"ok", false}, {"error_code", 408}, {"description", "timeout"}}).steps)
        idle.steps.push_back(std::move(step));
      return idle;
    }
    return envelope(200, {{"ok", true}, {"result", {{"message_id", "out"}}}});
  }

  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, nlohmann::json>>> scripted_;  // guarded by mu_
  std::vector<Call> calls_;                                                      // guarded by mu_
  int drops_ = 0;                                                                // guarded by mu_
  http::HttpClientOptions options_;
  std::unique_ptr<RawHttpServer> server_;
};

}  // namespace qv::test
