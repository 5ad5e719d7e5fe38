#pragma once
// A Google Chat app on the inbound server: each event's Google-signed bearer token checked
// against the audience of the connection (its project number, or its own address), message
// events read and filtered for repeats, replies posted through the Chat API as the service
// account, into the thread when there is one.
//
// Thread safety: the request loop handles one call at a time; the per-message tasks share
// only the token cache and the key sets, which keep their own locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/channels/ingress/bearer.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::googlechat {

inline constexpr std::string_view kGoogleChatApi = "https://chat.googleapis.com/v1";
inline constexpr std::string_view kGoogleOauthKeys = "https://www.googleapis.com/oauth2/v3/certs";
inline constexpr std::string_view kGoogleChatSystemKeys =
    "https://www.googleapis.com/service_accounts/v1/jwk/chat@system.gserviceaccount.com";
inline constexpr std::string_view kGoogleChatSystemAccount = "chat@system.gserviceaccount.com";
inline constexpr std::string_view kGoogleIssuer = "accounts.google.com";
inline constexpr std::size_t kGoogleChatPieceChars = 4000;

// Where Google is reached and which key sets are kept (tests serve the real hosts from
// loopback and keep their own sets).
struct GoogleChatAccess {
  http::HttpClientOptions options;
  JwksCache* keys = nullptr;  // null: the channel state's
  JwksCache& key_sets(ChannelsState& state) const { return keys ? *keys : jwks_cache(state); }
};

struct GoogleChatProject {
  std::string number;
};
// The connection's own address: the only audience a token may name in address mode.
struct GoogleChatAddresses {
  std::vector<std::string> addresses;
};
using GoogleChatAudience = std::variant<GoogleChatProject, GoogleChatAddresses>;

struct GoogleChatEvent {
  std::string message_name;
  std::string sender_id;
  std::string sender_name;
  std::string chat;
  std::string text;
  std::uint64_t time = 0;
};

bool googlechat_audience_ok(const Json& claims, std::string_view audience);
// None when acceptable, else "issuer", "audience" or "email".
std::optional<std::string> googlechat_verify_token(const Json& claims, const GoogleChatAudience& audience);
std::optional<std::uint64_t> googlechat_event_time(const Json* value);
std::optional<GoogleChatEvent> googlechat_parse_event(const Json& event, std::uint64_t now);

// Into a space ("spaces/{id}") or a thread ("spaces/{id}/threads/{id}"), in pieces of 4000.
// A refusal carries Google Chat's HTTP status; a chat that is no space refuses for good.
Task<SendResult> googlechat_send(GoogleChatAccess access, AccessTokenCache& tokens, ChannelSettings settings,
                                 std::string chat, std::string text);

RunnerFrame googlechat_frame();
TransportRun googlechat_run(GoogleChatAccess access);
Result<void> add_googlechat_channel(ChannelsState& state, GoogleChatAccess access);
Result<void> add_googlechat_channel(ChannelsState& state);

}  // namespace qv::channels::googlechat
