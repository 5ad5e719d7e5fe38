#pragma once
// A Teams bot on the inbound server: every activity's Bot Framework token verified against
// the signing keys the Bot Framework's metadata names (issuer, audience, service address,
// endorsement), message activities read and filtered for repeats, the conversation's service
// address remembered, and replies posted to the connector service of that conversation.
//
// Thread safety: the metadata and the service addresses are kept in the channel state, each
// behind its own mutex held for one read or change; the request loop handles one call at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

namespace qv::channels::msteams {

inline constexpr std::string_view kBotFrameworkMetadata =
    "https://login.botframework.com/v1/.well-known/openidconfiguration";
inline constexpr std::string_view kBotFrameworkIssuer = "https://api.botframework.com";
inline constexpr std::string_view kTeamsDefaultService = "https://smba.trafficmanager.net/teams/";
inline constexpr std::size_t kTeamsPieceChars = 6000;
inline constexpr std::size_t kTeamsServiceEntries = 500;

struct TeamsAccess {
  http::HttpClientOptions options;
  JwksCache* keys = nullptr;  // null: the channel state's
  JwksCache& key_sets(ChannelsState& state) const { return keys ? *keys : jwks_cache(state); }
};

struct TeamsActivity {
  std::string id;
  std::string service_url;
  std::string sender_id;
  std::string sender_name;
  std::string conversation_id;
  std::string text;
  std::uint64_t time = 0;
};

// An https address of one of the Bot Framework's connector hosts, ending with "/".
std::optional<std::string> msteams_service_base_url(std::string_view url);
bool msteams_bot_mention(std::string_view bot_id, const Json& entity);
// A message activity for this bot to answer; none otherwise.
std::optional<TeamsActivity> msteams_read_activity(const Json& activity, std::uint64_t now);
// The conversation's service address: the last activity's, the one stored by any connection
// of the App ID, or the public cloud's.
std::string msteams_service_url(const ChannelsState& state, const ChannelSettings& settings,
                                std::string_view conversation_id);
void msteams_remember_service(ChannelsState& state, std::string_view app_id, std::string_view conversation_id,
                              std::string url);
// The state's conversation map after an activity: the oldest entry leaves for a new one at 500.
void msteams_record_service(OrderedJson& state, const std::string& conversation_id, const std::string& url);

// `msteams_send` to the conversation's service address.
Task<SendResult> msteams_reply(ChannelsState& state, TeamsAccess access, ChannelSettings settings,
                               std::string conversation, std::string text);
// A refusal carries the connector's HTTP status; a service address off Teams' hosts or an
// empty conversation id refuses for good.
Task<SendResult> msteams_send(TeamsAccess access, AccessTokenCache& tokens, ChannelSettings settings,
                              std::string service_url, std::string conversation_id, std::string text);

// A request's token once its signature, time, issuer and audience are good for this bot:
// its claims, the signing-key set's address and the key id of its header.
struct TeamsToken {
  Json claims;
  std::string keys_at;
  std::optional<std::string> kid;
};
// Checks what the request's token says by itself, before the body is read; why it is refused
// otherwise. The request must outlive the awaited call.
Task<Result<TeamsToken>> msteams_token_check(ChannelsState& state, TeamsAccess access, std::string app_id,
                                             const IngressRequest& request, std::int64_t now);
// Why such a token is refused for the activity (its service address, the signing key's
// endorsements); none when it is good. Both must outlive the awaited call.
Task<std::optional<std::string>> msteams_activity_refusal(ChannelsState& state, TeamsAccess access,
                                                          const TeamsToken& token, const Json& activity);

RunnerFrame msteams_frame();
TransportRun msteams_run(TeamsAccess access);
Result<void> add_msteams_channel(ChannelsState& state, TeamsAccess access);
Result<void> add_msteams_channel(ChannelsState& state);

}  // namespace qv::channels::msteams
