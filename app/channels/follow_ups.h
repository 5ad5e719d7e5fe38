#pragma once
// Follow-ups while a run is busy: on the seven platforms of `busy_routing_provider` the
// messages of one chat run one at a time, in arrival order, under the chat's turn lock. A
// message that arrives while a turn of its chat runs is classified by the decision model:
// about the running work, its text is offered to the running turn (steering); a new
// request, it waits and gets its own turn. Answers go out through the outbox, so one that
// the platform does not take waits there for its retry (`waiting_replies.h`).
//
// Thread safety: each message runs as its own detached task. The busy-chat registry's lock
// is held for one entry operation and, only in the hand-over step, while the steer
// registries are taken; the turn lock is taken before it and held across the turn.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/roles.h"

namespace qv::channels {

class ChannelsState;

inline constexpr std::string_view kMessageFailedStatus = "A message failed; see log";

// Records the message as a pending turn (`channel_pending_turns`), registers it with its
// chat and starts its routing task; returns once the record is written, so a platform that
// will not deliver the message again may move on. The record goes when the turn's reply is
// kept (in the same write), or when the turn ends without one.
Task<void> handle_busy_message(ChannelsState& state, const ChannelConnection& connection, std::string chat_key,
                               std::string text, ChatAbilities chat, bool guest);

// At a connection's start: the recorded messages whose turn no task of this run holds are
// routed again, oldest first, and answered once. While the program is paused they wait for
// the next start.
void resume_pending_turns(ChannelsState& state, const ChannelConnection& connection);

}  // namespace qv::channels
