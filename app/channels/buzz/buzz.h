#pragma once
// A Buzz workspace's relay: a Nostr relay that admits only members. The login answers the
// relay's NIP-42 challenge with a signed event; rooms are the relay's groups, found through
// member lists the relay signs with its own key (its key is in its NIP-11 document).
//
// Thread safety: a socket belongs to the task that opened it; reads and writes on it are
// sequential. Nothing here keeps state.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/secrets.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::buzz {

struct BuzzLimits {
  std::chrono::milliseconds login{20'000};  // the challenge and its answer together
  std::chrono::milliseconds query{10'000};
  std::chrono::milliseconds information{15'000};  // the relay's information document
};

// The `url` setting in WebSocket form (https:// becomes wss://, http:// becomes ws://).
Result<std::string> buzz_relay_url(const ChannelSettings& settings);
// The optional `auth_tag` setting: ["auth", owner key, conditions, signature].
Result<std::optional<OrderedJson>> buzz_owner_tag(const ChannelSettings& settings);

// An open socket, logged in with the bot key.
Task<Result<std::unique_ptr<ChannelSocket>>> buzz_connect(ChannelSettings settings, nostr::SecretKey key,
                                                          BuzzLimits limits = {});
// One frame's JSON, or nothing for a frame to skip.
Task<Result<std::optional<OrderedJson>>> buzz_ws_read(ChannelSocket& socket, std::chrono::steady_clock::time_point deadline);
// The events of a one-shot subscription, in arrival order, up to its end of stored events.
Task<Result<std::vector<OrderedJson>>> buzz_query(ChannelSocket& socket, std::string subscription, OrderedJson filter,
                                                  std::chrono::milliseconds limit = BuzzLimits{}.query);
// The rooms to watch: the `rooms` setting when it names any, else the rooms in which the relay
// lists the bot with the role "bot".
Task<Result<std::vector<std::string>>> buzz_relay_info(ChannelSocket& socket, std::string bot_pubkey,
                                                       ChannelSettings settings, BuzzLimits limits = {});
// The `rooms` setting split at commas, spaces and line feeds, each id trimmed and lower-cased.
std::vector<std::string> buzz_room_list(std::string_view text);
// The rooms of member-list events signed by the relay in which the bot has the role "bot".
std::vector<std::string> buzz_member_rooms(const std::vector<OrderedJson>& events, std::string_view relay_key,
                                           std::string_view bot_pubkey);

// The settings check: the key, the login, then the rooms; the socket is closed either way.
Task<Result<void>> check_buzz_settings(ChannelSettings settings, BuzzLimits limits = {});

}  // namespace qv::channels::buzz
