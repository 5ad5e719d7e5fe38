#pragma once
// The Zalo Bot Platform API that Zalo bots and ClawBot tokens both use: every call is a POST
// of "{base}/bot{token}/{method}" with a JSON body, answered by an "ok"/"result" envelope.
// Also the updates read into messages, replies in pieces, the connection state {"since",
// "seen"}, the turn each message gets inside the polling loop (shared with the personal
// account through zca), and the two runners.
//
// Thread safety: plain functions; one runner task per connection is the only writer of its
// state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/secrets.h"
#include "app/channels/traits.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {
class ChannelsState;
class ChannelsStore;
struct ChannelConnection;
}  // namespace qv::channels

namespace qv::channels::zalo {

inline constexpr std::string_view kZaloApiBase = "https://bot-api.zaloplatforms.com";
inline constexpr std::size_t kZaloPieceChars = 2000;
inline constexpr std::size_t kZaloSeenKept = 200;
inline constexpr std::size_t kZaloClawbotSeenKept = 256;

// The API base: QUONVELLI_ZALO_URL when set (a test peer of the whole program), else Zalo's.
std::string zalo_api_base();

// An envelope's result, or the long poll's "no updates" (a result of its own).
struct ZaloAnswer {
  bool no_updates = false;
  Json result;
};

LimitedClient zalo_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// A call with a Zalo bot's token. A failure carries Zalo's error code (an HTTP status) or the
// answer's status; a rejected token is the connection's trouble, so it never stands.
Task<Result<ZaloAnswer, SendError>> zalo_request(LimitedClient client, std::string token, std::string method,
                                                 OrderedJson body);
// A call with a ClawBot token: its own client, connecting within 10 s, the call within `limit`.
// Its failures as `zalo_request`'s.
Task<Result<ZaloAnswer, SendError>> zalo_clawbot_request(std::string token, std::string method, OrderedJson body,
                                                         std::chrono::seconds limit,
                                                         http::HttpClientOptions options = {});
// A Zalo bot token's shape: digits, a colon, a secret without white space.
Result<void> zalo_bot_token(std::string_view token);
// A ClawBot token's shape: ASCII digits, a colon, then ASCII letters, digits, "-" or "_".
Result<void> zalo_clawbot_token(std::string_view token);

struct ZaloBot {
  std::string id;
  std::string account_name;
};
Task<Result<ZaloBot>> zalo_get_me(LimitedClient client, std::string token);

// One message as the Zalo adapters hand it on; `date` is in the unit of the adapter's `since`.
struct ZaloMessage {
  std::string id;
  std::uint64_t date = 0;
  std::string sender_id;
  std::string sender_name;
  std::string chat_id;
  std::string text;
};

// The text in pieces of 2000 characters through `sendMessage` (trimmed first for ClawBot).
Task<SendResult> zalo_send(LimitedClient client, std::string token, std::string chat_id, std::string text);
Task<SendResult> zalo_clawbot_send(std::string token, std::string chat_id, std::string text,
                                   http::HttpClientOptions options = {});

// The text without the first "@{bot name}" (any case), or none when it does not mention it.
std::optional<std::string> zalo_group_mention(std::string_view text, std::string_view bot_name);
std::optional<std::string> zalo_sender_name(const Json& from);
std::optional<ZaloMessage> zalo_parse_update(const Json& update, std::string_view bot_id, std::string_view bot_name);
std::optional<ZaloMessage> zalo_clawbot_parse_update(const Json& update);

// The connection's {"since", "seen"}; `kept` bounds the seen list.
struct ZaloSeen {
  std::uint64_t since = 0;
  std::vector<std::string> seen;
  std::size_t kept = kZaloSeenKept;
};
// What a state without `since` keeps of its seen list when `since` is set.
enum class ZaloFirstSeen { cleared, kept };
// The stored state; a missing `since` becomes `now` and is saved at once.
Result<ZaloSeen> zalo_load_state(const ChannelsStore& store, std::string_view connection_id, std::uint64_t now,
                                 std::size_t kept, ZaloFirstSeen first = ZaloFirstSeen::kept);
Result<void> zalo_save_seen(const ChannelsStore& store, std::string_view connection_id, const ZaloSeen& seen);
// Records the id as seen (the newest `kept` stay), saves the state, then drops the outbox row.
Result<void> zalo_mark_delivered(const ChannelsStore& store, std::string_view connection_id, ZaloSeen& seen,
                                 std::string_view message_id);

// How the turn inside the loop treats a message dated before `since`.
enum class ZaloOld { skip, record };
// One message's turn inside the polling loop: a seen id is skipped, a stored reply is sent
// again without a turn, else the gate's reply (or the apology, after `failed_line`) is stored,
// sent and recorded. A store, send or state failure is the error and leaves the id unseen (the
// stored reply keeps only the pieces that did not go).
Task<Result<void>> zalo_inline_turn(ChannelsState& state, const ChannelConnection& connection, ZaloSeen& seen,
                                    ZaloMessage message, ZaloOld old, std::string_view failed_line,
                                    std::function<Task<SendResult>(std::string target, std::string text)> send);

// The check before the program writes into a Zalo or Zalo ClawBot chat on its own: the token.
std::shared_ptr<const ChannelTraits> zalo_traits();

// Enters the runners and senders of "zalo" and "zalo-clawbot".
Result<void> add_zalo_channels(ChannelsState& state, http::HttpClientOptions options = {});

}  // namespace qv::channels::zalo
