#pragma once
// Yuanbao's bot platform on loopback: the sign-in endpoint over plain HTTP, which checks the
// HMAC-SHA256 signature of nonce, timestamp, App ID and App Secret before it hands out a
// connection token, and the bot connection over ws:// speaking its protobuf frames: an
// auth-bind carrying that token is confirmed (and the connection's scripted frames follow),
// pings are answered, replies are recorded and confirmed (or refused, as scripted),
// acknowledgements recorded. The protobuf here is written and read by hand, apart from the
// program's own.
//
// Thread safety: the servers run on their own threads; every public member may be called from
// any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/channel_peers.h"
#include "tests/support/raw_http_server.h"

namespace qv::test {

class YuanbaoPeer {
 public:
  struct Reply {
    std::string command;
    std::string message_id;
    std::string target;
    std::string bot_id;
    std::uint64_t element_field = 0;  // 5 direct, 6 group
    std::string text;
  };
  struct ReplyTurn {
    bool refuse = false;
    std::vector<std::string> then;
  };
  struct Options {
    std::string app_id = "yb-app";
    std::string secret = "yb-secret";
    std::string bot_id = "bot-77";
    bool answer_pings = true;
    // After confirming this many replies the connection is closed with `close_code` (0: never).
    std::size_t close_after_replies = 0;
    int close_code = 4019;
    // This many first replies are confirmed with the refusal code 50001.
    std::size_t refuse_first_replies = 0;
    // Sent after the answer to this connection's ping number `after_ping` (0: never).
    std::size_t after_ping = 0;
    std::vector<std::string> after_ping_frames;
    // Asked about each reply as it comes (under the peer's lock, so it calls no member): whether
    // to refuse it with the code 50001, and the frames to send after its confirmation.
    std::function<ReplyTurn(const Reply&)> on_reply;
  };
  struct Head {
    std::uint64_t type = 0;
    std::string command;
    std::optional<std::uint64_t> sequence;
    std::string message_id;
    std::string module;
  };
  // The frames sent once connection `n` (from 1) is bound.
  using AfterBind = std::function<std::vector<std::string>(std::size_t n)>;

  explicit YuanbaoPeer(Options options, AfterBind after_bind = {});
  ~YuanbaoPeer();

  std::string api_url() const { return api_->url(""); }
  std::string socket_url() const { return gateway_->url("/wss/connection"); }

  std::vector<Head> received() const;
  std::vector<Reply> replies() const;
  std::size_t sign_ins() const;
  std::size_t refused_signatures() const;
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // A push frame for GatewayPeer (binary), its body as given.
  static std::string push(std::string_view command, std::string_view message_id, std::string_view body, bool need_ack);
  // A JSON push body of one text element.
  static std::string text_body(std::string_view from, std::string_view nickname, std::string_view msg_id,
                               std::uint64_t msg_time, std::string_view text, std::string_view group = {});

 private:
  Options options_;
  mutable std::mutex mu_;
  std::vector<Head> heads_;    // guarded by mu_
  std::vector<Reply> replies_;  // guarded by mu_
  std::size_t sign_ins_ = 0, refused_ = 0, bound_ = 0;  // guarded by mu_
  std::size_t pings_ = 0;                                // guarded by mu_: of the latest connection
  std::unique_ptr<RawHttpServer> api_;
  std::unique_ptr<GatewayPeer> gateway_;
};

}  // namespace qv::test
