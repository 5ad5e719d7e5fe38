#pragma once
// A scripted Twilio REST API on loopback: the account resource, the incoming numbers the
// account owns, the message list of a number (its query recorded), SMS sends (recorded, and
// refused with a scripted status while told to) and changes of a number's webhooks. Requests
// without the account's Basic credentials get Twilio's 401. Also the caller side of Twilio's
// webhooks: form posts signed as Twilio signs them.
//
//   test::TwilioPeer twilio;
//   TwilioApi api{.accounts = twilio.accounts()};
//
// Thread safety: the server's handler runs on its own thread; every member takes the lock.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/twilio/client.h"
#include "app/core/json.h"
#include "app/http/url.h"
#include "tests/support/raw_http_server.h"

namespace qv::test {

inline constexpr std::string_view kTwilioSid = "AC0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kTwilioToken = "twilio-auth-token";
inline constexpr std::string_view kTwilioNumber = "+15550001111";

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct TwilioCall {
  std::string method;
  std::string path;   // under the account, like "/Messages.json" or ".json"
  FormPairs query;    // decoded, in order
  FormPairs form;     // decoded, in order
  std::string value(std::string_view name) const {
    for (const auto& [k, v] : method == "GET" ? query : form)
      if (k == name) return v;
    return {};
  }
};

class TwilioPeer {
 public:
  TwilioPeer()
      : server_([this](const RawRequest& r) { return answer(r); }) {}
  ~TwilioPeer() { hold_lists(false); }
  TwilioPeer(const TwilioPeer&) = delete;
  TwilioPeer& operator=(const TwilioPeer&) = delete;

  std::string base() const { return server_.url(""); }
  std::string accounts() const { return server_.url("/2010-04-01/Accounts"); }

  // An inbound text on the message list; `date` in RFC 2822 form.
  void add_message(std::string sid, std::string from, std::string body, std::string date,
                   std::string direction = "inbound") {
    std::lock_guard lock(mu_);
    messages_.push_back(Json{{"sid", std::move(sid)}, {"from", std::move(from)}, {"to", std::string(kTwilioNumber)},
                             {"body", std::move(body)}, {"direction", std::move(direction)},
                             {"date_created", date}, {"date_sent", date}});
  }
  void add_raw_message(Json message) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  // The statuses the next sends get, in order (then 201 again).
  void refuse_sends(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) send_answers_.push_back(std::move(a));
  }
  void set_owns_number(bool owns) {
    std::lock_guard lock(mu_);
    owns_number_ = owns;
  }
  std::vector<TwilioCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<TwilioCall> calls_to(std::string_view method, std::string_view path) const {
    std::vector<TwilioCall> out;
    for (auto& c : calls())
      if (c.method == method && c.path == path) out.push_back(c);
    return out;
  }
  // The texts that were sent, as (To, Body).
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(mu_);
    for (const auto& c : delivered_) out.emplace_back(c.value("To"), c.value("Body"));
    return out;
  }
  // While held, a read of the message list is recorded but not answered.
  void hold_lists(bool held) {
    {
      std::lock_guard lock(mu_);
      lists_held_ = held;
    }
    released_.notify_all();
  }
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit) const {
    return server_.wait_for_requests(n, limit);
  }

 private:
  RawReply answer(const RawRequest& r) {
    std::string target = r.target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    const std::string prefix = "/2010-04-01/Accounts/" + std::string(kTwilioSid);
    std::unique_lock lock(mu_);
    TwilioCall call{.method = r.method,
                    .path = target.starts_with(prefix) ? target.substr(prefix.size()) : target,
                    .query = channels::parse_form_pairs(query),
                    .form = channels::parse_form_pairs(r.body)};
    calls_.push_back(call);
    if (r.header("authorization") != channels::basic_auth_header(kTwilioSid, kTwilioToken))
      return json(401, R"({"code":20003,"message":"Authenticate","status":401})");
    if (call.path == ".json") return json(200, R"({"sid":")" + std::string(kTwilioSid) + R"(","status":"active"})");
    if (call.path == "/IncomingPhoneNumbers.json") {
      Json numbers = Json::array();
      if (owns_number_ && call.value("PhoneNumber") == kTwilioNumber)
        numbers.push_back({{"sid", "PN0011"}, {"phone_number", std::string(kTwilioNumber)}});
      return json(200, Json{{"incoming_phone_numbers", numbers}}.dump());
    }
    if (call.path == "/IncomingPhoneNumbers/PN0011.json" && r.method == "POST")
      return json(200, R"({"sid":"PN0011"})");
    if (call.path == "/Messages.json" && r.method == "GET") {
      released_.wait(lock, [this] { return !lists_held_; });
      return json(200, Json{{"messages", messages_}, {"page_size", 50}}.dump());
    }
    if (call.path == "/Messages.json" && r.method == "POST") {
      if (!send_answers_.empty()) {
        auto [status, body] = send_answers_.front();
        send_answers_.pop_front();
        return json(status, body);
      }
      delivered_.push_back(call);
      return json(201, R"({"sid":"SMout","status":"queued"})");
    }
    return json(404, R"({"message":"The requested resource was not found","status":404})");
  }
  static RawReply json(int status, std::string body) {
    return RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
  }

  mutable std::mutex mu_;
  std::vector<Json> messages_;                           // guarded by mu_
  std::deque<std::pair<int, std::string>> send_answers_;  // guarded by mu_
  std::vector<TwilioCall> calls_;                         // guarded by mu_
  std::vector<TwilioCall> delivered_;                     // guarded by mu_
  bool owns_number_ = true;                               // guarded by mu_
  bool lists_held_ = false;                               // guarded by mu_
  std::condition_variable released_;
  RawHttpServer server_;
};

// A webhook request as Twilio sends it to `url`: the form, and its signature under the token.
struct SignedForm {
  std::string body;
  std::string signature;
};
inline SignedForm twilio_signed_form(const std::string& url, const FormPairs& pairs,
                                     std::string_view token = kTwilioToken) {
  std::string body;
  for (const auto& [k, v] : pairs) {
    if (!body.empty()) body += '&';
    body += http::form_encode_part(k) + "=" + http::form_encode_part(v);
  }
  return {body, channels::twilio::twilio_signature(token, url, pairs)};
}

}  // namespace qv::test
