#pragma once
// A companion's channel chats as the Studio lists them: each conversation stored under a
// channel thread key becomes one thread with its person, role and whether the owner may
// write in it now. Also the front-end commands that list the threads and show one's history.
//
// Thread safety: every function may be called from any thread. The conversation search
// holds the chat store's lock for its whole run; the channel store is used per call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {
struct Chat;
}
namespace qv::memory {
class ChatStore;
}
namespace qv::ipc {
class CommandRegistry;
}

namespace qv::channels {

inline constexpr std::string_view kOnlyStudioShows = "Only the Studio shows channel chats.";
inline constexpr std::string_view kOnlyStudioWrites = "Only the Studio writes in channel chats.";
inline constexpr std::string_view kOnlyStudioManages = "Only the Studio manages channel chats.";
inline constexpr std::string_view kNotCompanionThread = "This chat is not one of the companion's channel chats.";

struct ChannelConversationRow {
  std::string key;
  std::int64_t updated_at = 0;
  std::string preview;
};

struct ChannelThread {
  std::string key;
  std::string connection_id;
  std::string connection_name;
  std::string provider;
  std::string chat_key;
  std::string sender_name;
  std::string role;
  bool paired = false;
  std::int64_t updated_at = 0;
  std::string preview;
  bool can_reply = false;
};

// (connection id, chat key) of a channel thread key: after the first ":channel:" exactly
// 32 hex digits, ':' and a non-empty rest. None for any other shape.
std::optional<std::pair<std::string, std::string>> parse_channel_conversation_key(std::string_view key);

// The companion's non-archived channel conversations, newest first, with their previews.
Result<std::vector<ChannelConversationRow>> list_channel_conversations(memory::ChatStore& store,
                                                                       std::string_view companion_id);

// True when the chat's person was seen but never approved; true too when the store cannot
// tell.
bool is_unpaired_chat(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key);

// The companion's threads, newest first, one per chat (the canonical key preferred).
Result<std::vector<ChannelThread>> load_channel_threads(ChannelsState& state, chat::Chat& chat,
                                                        std::string_view companion_id);

OrderedJson channel_thread_json(const ChannelThread& thread);

Result<OrderedJson> channel_threads(std::string_view window, ChannelsState& state, chat::Chat& chat,
                                    std::string_view companion_id);
Result<OrderedJson> channel_thread_history(std::string_view window, ChannelsState& state, chat::Chat& chat,
                                           std::string_view companion_id, std::string_view key);

// The thread commands and the owner's actions on them. Needs `ChannelsState` and `chat::Chat`.
void register_thread_commands(ipc::CommandRegistry& registry);

}  // namespace qv::channels
