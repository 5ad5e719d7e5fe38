#pragma once
// A loopback iLink host, the bot API of personal Weixin accounts: it hands out a login QR
// code, answers the code's status from a script, long-polls each account (known by its bearer
// token) from a queue of update answers, and records every sent message. Sends can be made to
// fail (the connection dropped, or a scripted answer) a given number of times.
//
// Thread safety: the server thread runs the handler; every member may be called from any
// thread; one mutex guards the scripts and the records.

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

class IlinkPeer {
 public:
  struct Sent {
    std::string token;  // the bearer token it came with
    nlohmann::json body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  IlinkPeer() : server_(std::make_unique<RawHttpServer>([this](const RawRequest& r) { return answer(r); })) {}
  IlinkPeer(const TestCa& ca, const std::vector<std::string>& hosts) {
    auto served = serve_hosts(ca, hosts, [this](const RawRequest& r) { return answer(r); });
    server_ = std::move(served.server);
    options_ = std::move(served.options);
  }
  ~IlinkPeer() { server_.reset(); }

  // "http://127.0.0.1:PORT", the connection's API base.
  std::string base() const { return server_->url(""); }
  const http::HttpClientOptions& options() const { return options_; }

  // One answer to the next long poll of the account with `token`; without one a poll waits
  // a little and answers no messages.
  void push_updates(const std::string& token, nlohmann::json answer) {
    std::lock_guard lock(mu_);
    updates_[token].push_back(std::move(answer));
  }
  // The next answers of the QR code's status; "wait" once they are used up.
  void push_status(nlohmann::json answer) {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(answer));
  }
  // The next `n` long polls of the account get no answer at all.
  void stall_polls(const std::string& token, int n) {
    std::lock_guard lock(mu_);
    stalls_[token] = n;
  }
  // The next sends are dropped before any answer.
  void drop_sends(int n) {
    std::lock_guard lock(mu_);
    drops_ = n;
  }
  // The next sends get these answers (after the drops).
  void push_send_answer(nlohmann::json answer) {
    std::lock_guard lock(mu_);
    send_answers_.push_back(std::move(answer));
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.body["msg"]["item_list"][0]["text_item"]["text"].get<std::string>());
    return out;
  }
  std::size_t polls(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = polls_.find(token);
    return it == polls_.end() ? 0 : it->second;
  }
  std::vector<RawRequest> requests() const { return server_->requests(); }
  int qr_codes() const {
    std::lock_guard lock(mu_);
    return qr_codes_;
  }

 private:
  static RawReply json(const nlohmann::json& body) {
    return RawReply::text(200, body.dump(), {{"Content-Type", "application/json"}});
  }

  RawReply answer(const RawRequest& r) {
    const std::string bearer = r.header("Authorization").value_or("");
    const std::string token = bearer.starts_with("Bearer ") ? bearer.substr(7) : std::string();
    std::lock_guard lock(mu_);
    if (r.target.starts_with("/ilink/bot/get_bot_qrcode")) {
      ++qr_codes_;
      return json({{"qrcode", "qr-" + std::to_string(qr_codes_)},
                   {"qrcode_img_content", "https://liteapp.weixin.qq.com/q/code" + std::to_string(qr_codes_)}});
    }
    if (r.target.starts_with("/ilink/bot/get_qrcode_status")) {
      if (statuses_.empty()) return json({{"status", "wait"}});
      auto next = std::move(statuses_.front());
      statuses_.pop_front();
      return json(next);
    }
    if (r.target == "/ilink/bot/getupdates") {
      ++polls_[token];
      auto& queue = updates_[token];
      if (queue.empty() && stalls_[token] > 0) {
        --stalls_[token];
        return RawReply().stall();
      }
      if (queue.empty()) {
        RawReply idle;
        idle.pause(std::chrono::milliseconds(100));
        const std::string body = nlohmann::json{{"ret", 0}, {"msgs", nlohmann::json::array()}}.dump();
        for (auto& step : RawReply::text(200, body, {{"Content-Type", "application/json"}}).steps)
          idle.steps.push_back(std::move(step));
        return idle;
      }
      auto next = std::move(queue.front());
      queue.pop_front();
      return json(next);
    }
    if (r.target == "/ilink/bot/sendmessage") {
      if (drops_ > 0) {
        --drops_;
        return RawReply().drop();
      }
      sent_.push_back({token, nlohmann::json::parse(r.body, nullptr, false), r.headers});
      if (!send_answers_.empty()) {
        auto next = std::move(send_answers_.front());
        send_answers_.pop_front();
        return json(next);
      }
      return json({{"ret", 0}});
    }
    return RawReply::text(404, "{}");
  }

  mutable std::mutex mu_;
  std::map<std::string, std::deque<nlohmann::json>> updates_;  // guarded by mu_
  std::map<std::string, std::size_t> polls_;                   // guarded by mu_
  std::map<std::string, int> stalls_;                          // guarded by mu_
  std::deque<nlohmann::json> statuses_;                        // guarded by mu_
  std::deque<nlohmann::json> send_answers_;                    // guarded by mu_
  std::vector<Sent> sent_;                                     // guarded by mu_
  int drops_ = 0;                                              // guarded by mu_
  int qr_codes_ = 0;                                           // guarded by mu_
  http::HttpClientOptions options_;
  std::unique_ptr<RawHttpServer> server_;
};

}  // namespace qv::test
