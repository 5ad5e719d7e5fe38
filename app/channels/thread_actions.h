#pragma once
// The owner's actions on a companion's channel thread from the Studio: writing into the
// chat (to the companion in the owner's own chats, straight to the guest in a chat taken
// over), clearing the chat's stored conversations, taking a guest's chat over and keeping
// private notes on it.
//
// Thread safety: sending and clearing hold the chat's turn lock around the delivery, the
// reply turn or the deletion; notes and takeovers use their own short-lived store
// connection and no lock of their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/takeover.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {
struct Chat;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::channels {

inline constexpr std::size_t kOperatorNoteChars = 1000;
inline constexpr std::int64_t kOperatorNotesKept = 40;
inline constexpr std::size_t kOwnerEchoChars = 600;

// {"takenOver", "since", "notes": [{"id", "at", "text"}]}.
OrderedJson takeover_state_json(const TakeoverState& state);

// The reply text of an owner send, the empty text after a takeover send.
Task<Result<std::string>> channel_thread_send(std::string window, ChannelsState& state, chat::Chat& chat,
                                              ipc::EventSink& events, std::string companion_id, std::string key,
                                              std::string text);
Task<Result<void>> channel_thread_clear(std::string window, ChannelsState& state, chat::Chat& chat,
                                        ipc::EventSink& events, std::string companion_id, std::string key);
Result<OrderedJson> channel_thread_operator(std::string_view window, ChannelsState& state,
                                            std::string_view companion_id, std::string_view key);
Result<OrderedJson> channel_thread_note(std::string_view window, ChannelsState& state, std::string_view companion_id,
                                        std::string_view key, std::string_view text);
Result<OrderedJson> channel_thread_note_remove(std::string_view window, ChannelsState& state,
                                               std::string_view companion_id, std::string_view key, std::int64_t id);
Result<OrderedJson> channel_thread_takeover(std::string_view window, ChannelsState& state, ipc::EventSink& events,
                                            std::string_view companion_id, std::string_view key, bool on);

}  // namespace qv::channels
