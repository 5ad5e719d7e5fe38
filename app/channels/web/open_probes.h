#pragma once
// The settings checks of open-protocol connections whose checks need only the program's own
// HTTP client: A2A agents (shapes and lengths, nothing sent), ntfy (one poll of the topic),
// Tlon (the ship's login), Synology Chat (the bot's user list through its
// incoming URL), SimpleX (one command over the CLI's WebSocket) and Nostr (a socket to each
// relay). `add_open_probes` enters
// them in the channel state.
//
// Thread safety: the checks keep no state; each runs inside its save task.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels::web {

Result<void> check_a2a_settings(const ChannelSettings& settings);
Task<Result<void>> check_ntfy_settings(ChannelSettings settings);

// ntfy's server (the public service when unset, https:// when written without a scheme,
// without a trailing '/') and topic.
struct NtfySettings {
  std::string server;
  std::string topic;
};
Result<NtfySettings> ntfy_settings(const ChannelSettings& settings);
// Signs in to the ship with its login code; the session is dropped.
Task<Result<void>> check_tlon_settings(ChannelSettings settings);

// The bot's incoming URL (a secret): http(s), naming SYNO.Chat.External and a token.
Result<std::string> synology_incoming_url(const ChannelSettings& settings);
Task<Result<void>> check_synology_chat_settings(ChannelSettings settings);

// How long the SimpleX check waits for the CLI's WebSocket to open, and then for its answer
// to the command.
inline constexpr std::chrono::milliseconds kSimplexAnswerLimit{10'000};
// How long the Nostr check waits for each relay's socket to open.
inline constexpr std::chrono::milliseconds kNostrRelayLimit{10'000};
// The key and the relays, then one socket to every relay at once; one that opens passes.
Task<Result<void>> check_nostr_settings(ChannelSettings settings, std::chrono::milliseconds relay_limit = kNostrRelayLimit);

Task<Result<void>> check_simplex_settings(ChannelSettings settings, std::chrono::milliseconds answer_limit = kSimplexAnswerLimit);

Result<void> add_open_probes(ChannelsState& state);

}  // namespace qv::channels::web
