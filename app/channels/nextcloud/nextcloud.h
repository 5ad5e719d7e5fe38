#pragma once
// Nextcloud Talk through the server's OCS API, signed in as a bot user with an app
// password (HTTP Basic on every request): the sign-in check, the bot's conversation list,
// replies posted in pieces of 32000 characters, and the connection's session: the list
// refreshed every 30 seconds and one long poll open per conversation (at most 50). The
// state {"since", "rooms"} keeps the first start and the last handled message id of each
// conversation, so a restart resumes where it stopped and nothing older than the first
// start is answered. A reply is stored in the outbox before it is sent.
//
// The session's failures carry a kind: only a refused sign-in and settings the person must
// fix stop the runner, whatever their sentence begins with.
//
// Thread safety: a session belongs to its runner task; its polls run as tasks of their own
// and hand their outcomes back through one queue. Nothing else is kept between calls.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::nextcloud {

inline constexpr std::string_view kNextcloudSignInRejected = "Nextcloud rejected this username or app password.";
inline constexpr std::string_view kNextcloudUnreachable = "Could not reach this Nextcloud server.";
inline constexpr std::chrono::seconds kNextcloudRequestLimit{45};
inline constexpr std::chrono::seconds kNextcloudRefreshEvery{30};
inline constexpr std::size_t kNextcloudPolledMost = 50;
inline constexpr std::size_t kNextcloudPieceChars = 32000;

// Why a session ended: only `signin_refused` and `settings` stop the runner.
enum class NextcloudFailure { retry, signin_refused, settings };
struct NextcloudError : Error {
  NextcloudFailure kind = NextcloudFailure::retry;
  NextcloudError() = default;
  NextcloudError(Error error, NextcloudFailure k = NextcloudFailure::retry) : Error(std::move(error)), kind(k) {}
};

struct NextcloudTalkSettings {
  std::string url;  // without trailing "/" and "/index.php"
  std::string username;
  std::string app_password;
  LimitedClient client;  // 45 seconds per request
};
Result<NextcloudTalkSettings> nextcloud_talk_settings(const ChannelSettings& settings);

// A GET of `path` after the server address, with Basic authorisation, OCS-APIRequest and
// Accept: application/json, in that order.
http::HttpRequest nextcloud_request(const NextcloudTalkSettings& talk, std::string_view path);

// The bot's user id; a refused sign-in is a `signin_refused` failure.
Task<Result<std::string, NextcloudError>> nextcloud_whoami(NextcloudTalkSettings talk);
// The bot's conversations as the server lists them.
Task<Result<std::vector<OrderedJson>>> nextcloud_talk_rooms(NextcloudTalkSettings talk);
// A refusal carries the server's HTTP status; a token that names no conversation refuses for
// good.
Task<SendResult> nextcloud_talk_send(NextcloudTalkSettings talk, std::string token, std::string text);

// 1 to 64 ASCII letters and digits.
bool nextcloud_token_valid(std::string_view token);

struct NextcloudTalkState {
  std::uint64_t since = 0;
  std::map<std::string, std::uint64_t, std::less<>> rooms;  // token -> last handled message id
};
// The stored state; none when it holds no valid "since" (the connection never ran).
Result<std::optional<NextcloudTalkState>> nextcloud_talk_load_state(const ChannelsStore& store, std::string_view id);
Result<void> nextcloud_talk_save_state(const ChannelsStore& store, std::string_view id, const NextcloudTalkState& state);

// A chat message's text with its parameters filled in and its white space folded; a mention
// of the bot is removed and noted in `mentions_bot`.
std::string nextcloud_render_message(const OrderedJson& message, std::string_view bot_id, bool& mentions_bot);

// A poll or history answer's messages, ascending by id (a message without one counts as 0).
std::vector<OrderedJson> nextcloud_sorted_messages(const OrderedJson& answer);

// One batch of a conversation: each new message recorded in `rooms`, and those meant for
// the companion answered; the first failed store call or send ends it.
Task<Result<void>> nextcloud_talk_runner(ChannelsState& state, const ChannelConnection& connection,
                                         const NextcloudTalkSettings& talk, std::string_view bot_id,
                                         std::string token, std::vector<OrderedJson> messages, bool group,
                                         NextcloudTalkState& progress);

// The settings, the sign-in check and the conversation list.
Task<Result<void>> check_nextcloud_talk_settings(ChannelSettings settings);

// One session; a failure only the person can fix stops the runner.
Task<Result<void>> run_nextcloud_talk(TransportPass& pass);

RunnerFrame nextcloud_talk_frame();

// Enters Nextcloud Talk's runner, its settings check and its sender.
Result<void> add_nextcloud_talk_channel(ChannelsState& state);

}  // namespace qv::channels::nextcloud
