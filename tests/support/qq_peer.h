#pragma once
// QQ's bot open platform on loopback: the token endpoint and the bot API over plain HTTP (the
// program is pointed at it with QUONVELLI_QQ_URL), and the gateway over wss:// at "localhost"
// with a certificate of the test authority. Each gateway connection opens with Hello; every
// frame the client sends is recorded and answered by the script, which learns which
// connection it is on (counted by Identify and Resume frames, from 1).
//
// Thread safety: the servers run on their own threads; every public member may be called from
// any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "tests/support/channel_peers.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_ca.h"

namespace qv::test {

class QqPeer {
 public:
  // The frames answering one client frame on connection `connection`.
  using Script = std::function<std::vector<std::string>(std::size_t connection, const Json& frame)>;
  struct Sent {
    std::string path;
    std::string authorization;
    Json body;
    std::string raw;  // the body as sent, keys in their order
  };

  // `hello_interval` goes into Hello's `heartbeat_interval` (null: left out).
  QqPeer(const TestCa& ca, Script script, Json hello_interval = 41250);
  ~QqPeer();

  std::string api_url() const { return api_->url(""); }
  // Token answers in turn, the last repeating; by default a token "qq-token-{n}" for 7200 s.
  void answer_tokens(std::vector<std::pair<int, std::string>> answers);
  // Answers of the message API in turn, the last repeating; by default 200.
  void answer_messages(std::vector<std::pair<int, std::string>> answers);

  std::vector<Sent> messages() const;
  std::vector<Json> frames() const;  // every frame the gateway received, parsed
  std::size_t token_requests() const;
  std::size_t gateway_requests() const;
  // The ops of the Identify (2) and Resume (6) frames, one per connection, in order.
  std::vector<int> opening_ops() const;
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  static std::string dispatch(std::string_view type, std::uint64_t s, const Json& d);
  static Json c2c_message(std::string_view id, std::string_view openid, std::string_view content,
                                 std::string_view timestamp);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> tokens_;    // guarded by mu_
  std::vector<std::pair<int, std::string>> answers_;   // guarded by mu_
  std::vector<Sent> sent_;                             // guarded by mu_
  std::size_t token_calls_ = 0, gateway_calls_ = 0;  // guarded by mu_
  std::size_t token_at_ = 0, message_at_ = 0;        // guarded by mu_: the next scripted answer
  std::size_t connections_ = 0;                        // guarded by mu_
  std::vector<int> opening_;                           // guarded by mu_
  std::unique_ptr<RawHttpServer> api_;
  std::unique_ptr<GatewayPeer> gateway_;
  std::string gateway_url_;
};

}  // namespace qv::test
