#pragma once
// A QQ bot: its settings, the app access token kept in the program's token cache, the request
// for the gateway address its WebSocket connects to, the reply references that let a reply
// answer a received message, and the send operation.
//
// Thread safety: plain functions; the token cache and the reply references have their own
// locks, held for one lookup or update and never across a request.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {
class ChannelsState;
}  // namespace qv::channels

namespace qv::channels::qqbot {

inline constexpr std::string_view kQqTokenUrl = "https://bots.qq.com/app/getAppAccessToken";
inline constexpr std::string_view kQqApiBase = "https://api.sgroup.qq.com";
inline constexpr std::string_view kQqSandboxApiBase = "https://sandbox.api.sgroup.qq.com";

struct QqBotSettings {
  std::string app_id;
  std::string app_secret;
  std::string api_base;
  std::string token_url = std::string(kQqTokenUrl);
};
// `appId` (digits), the `sandbox` toggle, then the secret `appSecret`. QUONVELLI_QQ_URL, when
// set, stands for the token host and both API bases (a loopback platform).
Result<QqBotSettings> qqbot_settings(const ChannelSettings& settings);
LimitedClient qq_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// The answer's "message", trimmed, or "request failed"; at most 160 characters.
std::string qqbot_error_text(const Json& answer);
// A cached token with more than 120 s left for this secret, or a new one cached for its
// `expires_in` (300 to 7200 s). `tokens` must outlive each call. A refusal with a JSON "code"
// reads as rejected credentials, except a 429: a rate limit passes and is tried again later.
Task<Result<std::string>> qqbot_token(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens);
// Drops this App ID's token, so its next call fetches a new one.
void qqbot_forget_token(AccessTokenCache& tokens, const QqBotSettings& qq);
// The gateway's wss:// address; a 401 drops the token and asks once more with a new one.
Task<Result<std::string>> qqbot_gateway_url(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens);

// The received messages a reply may answer: a message id may answer its own chat for 3300 s
// (240 s in a "group:" chat), at most 5 times; and the latest message of each chat, which a
// reply without its own message id answers.
class QqReplyRefs {
 public:
  using Clock = std::chrono::steady_clock;
  // Forgets references older than 3299 s and their chats' latest entries, then records this one.
  void remember(std::string_view app_id, std::string_view chat_key, std::string_view message_id, Clock::time_point now)
      EXCLUDES(refs_mu_, latest_mu_);
  // The reference a piece to `chat_key` uses, and its `msg_seq` (its replies used, raised by
  // one); none when the message (or the chat's latest, when `message_id` is none) cannot answer.
  std::optional<std::pair<std::string, std::uint32_t>> take(std::string_view app_id, std::string_view chat_key,
                                                           const std::optional<std::string>& message_id,
                                                           Clock::time_point now) EXCLUDES(refs_mu_, latest_mu_);

 private:
  struct Ref {
    std::string chat_key;
    Clock::time_point received;
    std::uint32_t used = 0;
  };
  qv::Mutex refs_mu_;  // taken before `latest_mu_` when both are held
  std::map<std::string, Ref, std::less<>> refs_ GUARDED_BY(refs_mu_);
  qv::Mutex latest_mu_;
  std::map<std::string, std::string, std::less<>> latest_ GUARDED_BY(latest_mu_);
};
QqReplyRefs& qq_reply_refs(ChannelsState& state);

// An openid: 1 to 128 ASCII letters, digits, "-" or "_".
bool qqbot_valid_openid(std::string_view id);
// Pieces of 4000 characters to a "c2c:" or "group:" chat, each answering the given message (or
// the chat's latest) while the reference allows, at most two tries per piece (a 401 forgets the
// token). The state gives the token cache and the clocks. A refusal carries QQ's HTTP status
// (a token refused twice is the connection's trouble); an invalid chat refuses for good.
Task<SendResult> qqbot_send(ChannelsState& state, LimitedClient client, QqBotSettings qq, std::string chat_key,
                            std::string text, std::optional<std::string> message_id);

}  // namespace qv::channels::qqbot
