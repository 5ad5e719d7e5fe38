#pragma once
// The owner's view of outreach from Settings and the Studio: everyone the companions can
// reach, each companion's outreach mode, the outreach log, opt-outs and the owner's tags and
// notes on contacts. None of these commands emits an event.
//
// Thread safety: every function may be called from any thread; each opens its own store
// connection and changes at most one row with one statement.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/registries.h"
#include "app/companions/store.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
}
namespace qv::chat {
class Chat;
}

namespace qv::channels {

enum class OutreachMode { off, ask, on };
// Exactly "off", "ask" or "on".
std::optional<OutreachMode> parse_outreach_mode(std::string_view text);

Result<OrderedJson> channel_outreach_state(std::string_view window, const ChannelsStore& store);
Result<OrderedJson> channel_outreach_log(std::string_view window, const ChannelsStore& store);
Result<void> channel_outreach_set(std::string_view window, const ChannelsStore& store, const companions::CompanionsStore& companion_store, std::string_view companion_id, std::string_view mode);
Result<void> channel_optout_clear(std::string_view window, const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key);
Result<void> channel_profile_set(std::string_view window, const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key,
                                 const std::vector<std::string>& tags, std::string_view notes);
Result<void> channel_profile_clear(std::string_view window, const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key);
// A chat the person never wrote in, one a first message started, shows its stored thread's
// last activity as `lastMessageAt`, read from `chat` (none: no thread counts).
Result<OrderedJson> channel_people(std::string_view window, ChannelsState& state, chat::Chat* chat);

// Registers the seven commands; needs a `ChannelsState` in the shell's state registry.
void register_people_commands(ipc::CommandRegistry& registry);

}  // namespace qv::channels
