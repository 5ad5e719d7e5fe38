#pragma once
// Scripted loopback peers of three self-hosted services, each speaking the wire format the
// channel adapter meets in a home:
// - `HomeAssistantPeer`: Home Assistant's WebSocket API at /api/websocket (auth_required,
//   auth, the state_changed subscription, then scripted events), GET /api/ and the
//   persistent-notification service, on one port;
// - `NextcloudPeer`: a Nextcloud server with Talk: the OCS sign-in check, the bot's
//   conversations, chat history and long polls that are held until a message arrives, and
//   the bot's posts, which join the conversation as the bot's own messages;
// - `SimplexCliPeer`: the simplex-chat client's WebSocket: answers /contacts, /accept and
//   /_send under their correlation ids and pushes scripted events after the contacts answer.
//
// Thread safety: every peer serves on threads of its own; every public member may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "tests/support/channel_peers.h"

namespace qv::test {

// ---- Home Assistant -------------------------------------------------------------------------

struct HomeAssistantScript {
  std::string token = "ha-token";
  std::string greeting = R"({"type":"auth_required","ha_version":"2024.6.0"})";
  // The answer to a wrong token; the right one gets auth_ok.
  std::string refusal = R"({"type":"auth_invalid","message":"Invalid access token or password"})";
  // Sent after the subscribe frame, before the events; none: {"id":1,"type":"result","success":true}.
  std::optional<std::string> subscription;
  std::vector<std::string> events;  // after the subscription's result (GatewayPeer::kClose closes)
  int notification_status = 201;
  std::function<void()> hold;  // where an event is GatewayPeer::kHold
};

// A state_changed event of one entity, as Home Assistant sends it.
std::string ha_state_changed(std::string_view entity, std::string_view from, std::string_view to,
                             const nlohmann::json& attributes = nlohmann::json::object());

class HomeAssistantPeer {
 public:
  explicit HomeAssistantPeer(HomeAssistantScript script);
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> frames() const { return gateway_->received(); }
  bool wait_for_frames(std::size_t n) const { return gateway_->wait_for_frames(n); }
  struct Notification {
    std::string authorization;
    std::string body;
  };
  std::vector<Notification> notifications() const;
  bool wait_for_notifications(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  int sockets_ended(std::size_t n) const { return static_cast<int>(gateway_->wait_for_ended(n).size()); }

 private:
  HomeAssistantScript script_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Notification> notifications_;  // guarded by mu_
  std::unique_ptr<GatewayPeer> gateway_;
};

// ---- Nextcloud Talk -------------------------------------------------------------------------

class NextcloudPeer {
 public:
  struct Posted {
    std::string token;
    std::string message;
    std::string authorization;
  };
  NextcloudPeer(std::string user = "quonbot", std::string password = "app-pw");
  ~NextcloudPeer();
  std::string base_url() const;

  // A conversation the bot is in; `type` 1 is one-to-one, 2 and 3 groups.
  void add_room(std::string token, int type, int read_only = 0);
  // Appends a message from `actor` ("users/ana") now, or at `timestamp`; gives its id.
  std::int64_t post(std::string_view token, std::string_view actor, std::string text,
                    nlohmann::json parameters = nlohmann::json::object(), std::optional<std::int64_t> timestamp = {},
                    std::string message_type = "comment");
  // Every later answer to a poll of the token has this status (e.g. 404: the room is gone).
  void fail_polls(std::string token, int status);
  void set_whoami(int status, std::string body);

  std::vector<Posted> posted() const;
  bool wait_for_posts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The targets of the requests so far, in order.
  std::vector<std::string> targets() const;
  std::size_t count(std::string_view target_prefix) const;
  bool wait_for(std::string_view target_prefix, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::vector<RawRequest> requests() const { return gateway_->http_requests(); }

  // How long a long poll is held when nothing arrives before it answers 304.
  std::chrono::milliseconds hold{1500};

 private:
  std::pair<int, std::string> answer(const RawRequest& request);

  const std::string user_, password_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;                                   // guarded by mu_
  std::int64_t next_id_ = 100;                             // guarded by mu_
  std::vector<nlohmann::json> rooms_;                      // guarded by mu_
  std::map<std::string, std::vector<nlohmann::json>> chats_;  // guarded by mu_
  std::map<std::string, int> poll_failures_;               // guarded by mu_
  std::vector<Posted> posted_;                             // guarded by mu_
  std::vector<std::string> targets_;                       // guarded by mu_
  std::optional<std::pair<int, std::string>> whoami_;      // guarded by mu_
  std::unique_ptr<GatewayPeer> gateway_;
};

// ---- SimpleX CLI ----------------------------------------------------------------------------

// A received direct text from a contact, as the client's "newChatItems" carries it.
nlohmann::json simplex_direct_item(const nlohmann::json& contact_id, std::string_view local_name, std::string_view text,
                                   std::string_view direction = "directRcv", std::string_view chat_type = "direct");

class SimplexCliPeer {
 public:
  struct Sent {
    std::string corr_id;
    std::string contact;  // the "@{}" of a /_send
    std::string text;     // the message list's first text
  };
  // `contacts`: the contacts answer's list; `after_contacts`: frames pushed after it.
  SimplexCliPeer(nlohmann::json contacts, std::vector<std::string> after_contacts);
  std::string url() const { return gateway_->url(""); }
  // The commands received, in order ({"corrId","cmd"} as sent).
  std::vector<std::string> commands() const { return gateway_->received(); }
  bool wait_for_commands(std::size_t n) const { return gateway_->wait_for_frames(n); }
  std::vector<Sent> sends() const;
  int sockets_ended(std::size_t n) const { return static_cast<int>(gateway_->wait_for_ended(n).size()); }
  // While false, each socket is closed right after the contacts answer.
  std::shared_ptr<std::atomic<bool>> serve_events = std::make_shared<std::atomic<bool>>(true);
  // The socket is closed after answering this many commands (0: never); a close among the
  // pushed frames would leave later commands unread.
  std::size_t close_after = 0;

 private:
  std::vector<std::string> answer(const std::string& frame);
  std::vector<std::string> answer_command(const std::string& frame);

  nlohmann::json contacts_;
  std::vector<std::string> after_contacts_;
  mutable std::mutex mu_;
  std::vector<Sent> sends_;  // guarded by mu_
  std::size_t answered_ = 0;  // guarded by mu_
  std::unique_ptr<GatewayPeer> gateway_;
};

}  // namespace qv::test
