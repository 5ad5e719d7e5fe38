/*
 * Imitates the bot platform with two servers: a plain HTTP one for tokens, the gateway address and
 * messages, and a TLS WebSocket one for the gateway. A client fetches a token and the gateway URL
 * from the first, then connects to the second, where the test's script answers its frames. Both
 * servers' callbacks record what they see under `mu_`, and the accessors hand out copies, so a
 * test can look while traffic is still running.
 */
#include "tests/support/qq_peer.h"

#include <algorithm>
#include <thread>

namespace qv::test {

QqPeer::QqPeer(const TestCa& ca, Script script, Json hello_interval) {
  const auto cert = ca.issue({"localhost"});
  GatewayOptions options;
  options.tls = RawTls{cert.cert_pem, cert.key_pem};
  Json hello{{"op", 10}, {"d", Json::object()}};
  // With a null interval the "d" object stays empty, which lets a test send a Hello without the
  // field.
  if (!hello_interval.is_null()) hello["d"]["heartbeat_interval"] = hello_interval;
  gateway_ = std::make_unique<GatewayPeer>(
      std::vector<std::string>{hello.dump()},
      [this, script = std::move(script)](const std::string& text) {
        const Json frame = Json::parse(text, nullptr, false);
        std::size_t connection = 0;
        {
          // The lock covers the counting and is released before the script runs, so a script may
          // call the locking accessors without deadlocking.
          std::lock_guard lock(mu_);
          const int op = frame.is_object() ? frame.value("op", -1) : -1;
          // Frames before the first of these ops reach the script with connection 0; a heartbeat
          // after the first Identify carries 1.
          if (op == 2 || op == 6) {
            ++connections_;
            opening_.push_back(op);
          }
          connection = connections_;
        }
        return script ? script(connection, frame) : std::vector<std::string>{};
      },
      options);
  gateway_url_ = gateway_->url_for("localhost", "/websocket");
  // Created after the gateway because it serves as soon as it exists and its /gateway answer needs
  // `gateway_url_`.
  api_ = std::make_unique<RawHttpServer>([this](const RawRequest& r) {
    std::lock_guard lock(mu_);
    const auto pick = [](const std::vector<std::pair<int, std::string>>& list, std::size_t n) {
      // Clamps to the last entry: with two answers, calls 0, 1 and 2 get entries 0, 1 and 1. The
      // list must not be empty, which both callers check first.
      return list[std::min(n, list.size() - 1)];
    };
    if (r.target == "/app/getAppAccessToken") {
      // `token_calls_` counts all token requests since the start, while `token_at_` restarts with
      // each new list of answers.
      const std::size_t n = token_calls_++;
      if (tokens_.empty())
        return RawReply::text(200, Json{{"access_token", "qq-token-" + std::to_string(n + 1)}, {"expires_in", 7200}}.dump());
      const auto [status, body] = pick(tokens_, token_at_++);
      return RawReply::text(status, body);
    }
    if (r.target == "/gateway") {
      ++gateway_calls_;
      return RawReply::text(200, Json{{"url", gateway_url_}}.dump());
    }
    if (r.target.starts_with("/v2/")) {
      // Recorded before an answer is chosen, so a message answered with an error status shows up
      // in `messages()` too. A body that is not JSON is kept as a discarded value beside its raw
      // text.
      sent_.push_back({r.target, r.header("Authorization").value_or(""), Json::parse(r.body, nullptr, false), r.body});
      if (answers_.empty()) return RawReply::text(200, R"({"id":"sent-1"})");
      const auto [status, body] = pick(answers_, message_at_++);
      return RawReply::text(status, body);
    }
    return RawReply::text(404, R"({"code":404,"message":"no such path"})");
  });
}

QqPeer::~QqPeer() = default;

void QqPeer::answer_tokens(std::vector<std::pair<int, std::string>> answers) {
  std::lock_guard lock(mu_);
  tokens_ = std::move(answers);
  token_at_ = 0;
}

void QqPeer::answer_messages(std::vector<std::pair<int, std::string>> answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
  message_at_ = 0;
}

std::vector<QqPeer::Sent> QqPeer::messages() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<Json> QqPeer::frames() const {
  std::vector<Json> out;
  for (const auto& f : gateway_->received()) out.push_back(Json::parse(f, nullptr, false));
  return out;
}

std::size_t QqPeer::token_requests() const {
  std::lock_guard lock(mu_);
  return token_calls_;
}

std::size_t QqPeer::gateway_requests() const {
  std::lock_guard lock(mu_);
  return gateway_calls_;
}

std::vector<int> QqPeer::opening_ops() const {
  std::lock_guard lock(mu_);
  return opening_;
}

// `done` runs on the calling thread without `mu_` held, so it may use the accessors. It is tested
// before the clock, so a condition that already holds succeeds even with a zero limit.
bool QqPeer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string QqPeer::dispatch(std::string_view type, std::uint64_t s, const Json& d) {
  return Json{{"op", 0}, {"s", s}, {"t", type}, {"d", d}}.dump();
}

Json QqPeer::c2c_message(std::string_view id, std::string_view openid, std::string_view content,
                                std::string_view timestamp) {
  return Json{{"id", id}, {"author", {{"user_openid", openid}}}, {"content", content}, {"timestamp", timestamp}};
}

}  // namespace qv::test
