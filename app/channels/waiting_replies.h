#pragma once
// Replies the program writes into a chat after the inbound message's own answer (the
// follow-up router's answers, background reports) go through the outbox like every other
// reply: stored before the send, deleted once the platform took it. A reply whose send
// failed waits there under a key of its own ("~reply:" and a time-ordered serial, so no
// platform's message key can meet it) and is tried again after 2, 4, 8, 16, 32 and then
// every 60 seconds while its connection is on, and again when the connection next starts.
// A chat's replies go out one after the other, in the order they were stored. The
// connection listing shows how many wait.
//
// Nothing waits for ever: a reply the platform refused for good (`SendError`) is dropped
// at once, with a log line and the platform's sentence as the connection's status until a
// later reply goes, and the chat's next replies go on; a reply tried 60 times, or stored
// more than 24 hours ago, is dropped with a log line that names its chat.
//
// Thread safety: any task may call these; one sender works on a chat at a time (the state's
// `waiting_replies` registry decides which), and the store is read on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/outbox.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelsState;

inline constexpr std::string_view kWaitingReplyPrefix = "~reply:";
inline constexpr std::uint32_t kMostReplyTries = 60;
inline constexpr std::chrono::hours kLongestReplyWait{24};

// A key that `send_through_outbox` made, which the adapters' own outbox rules leave alone.
bool is_waiting_reply_key(std::string_view message_key);

// How a reply handed to the outbox left its first try: delivered; waiting (behind an earlier
// reply of the chat that a retry is sending, or, with `why`, after a failure it now waits out
// for its retry); dropped (refused for good, or a plain send that failed: `why` is the
// sentence, and the caller's log line is its only one); not kept (a stored reply that could
// neither be sent nor kept as waiting: its row stays under the inbound message's key, and the
// caller, leaving the message unrecorded, stops with `why` so the message is answered again).
struct QueuedReply {
  enum class Fate { delivered, waiting, dropped, not_kept };
  Fate fate = Fate::delivered;
  std::string why;
};

// Stores the reply and sends it through the reply dispatcher, after the replies of the chat
// that still wait. A provider that cannot post on its own, or a store that cannot keep the
// reply, gets one plain send.
// With `settles_turn`, the pending turn of that key (`follow_ups.h`) goes in the same write
// that keeps the reply, so a restart neither loses the message nor answers it twice.
Task<QueuedReply> queue_reply(ChannelsState& state, std::string connection_id, std::string chat_key, std::string text,
                              std::string settles_turn = {});

// The same for a reply a runner stored under its inbound message's key: in one write the row
// becomes one of the chat's waiting replies and the connection's state becomes `settled` (the
// message recorded as answered), so neither a restart nor the message seen again sends the
// reply twice or makes a second one. It returns once the reply is kept (`waiting`): the
// chat's sender makes the first try in a task of its own and logs the reply if it drops it,
// so a send the platform never answers holds only its chat while the runner reads on.
// Where the row cannot be moved (the store fails, or the connection keeps no replies) the
// reply gets one plain send; one that fails for a passing reason is `not_kept`.
Task<QueuedReply> queue_stored_reply(ChannelsState& state, std::string connection_id, std::string message_key,
                                     std::string chat_key, std::string text, OrderedJson settled);

// A reply stored under its inbound message's key whose send failed for a passing reason: in
// one write the row becomes one of the chat's waiting replies, holding `text` (what is left of
// it), which the chat's sender tries again after 2 s and then as above. The row stays as it is
// when its connection is gone, off or cannot post on its own, or the store cannot move it.
Task<void> wait_stored_reply(ChannelsState& state, std::string connection_id, std::string message_key,
                             std::string chat_key, std::string text);

// A reply whose try the caller already made, and saw fail for a passing reason (`why`): kept
// as one of the chat's waiting replies without another try now, the chat's sender trying it
// after 2 s and then as above. It is `dropped`, with `why`, when its connection is gone, off
// or cannot post on its own, or the store cannot keep it.
Task<QueuedReply> wait_reply(ChannelsState& state, std::string connection_id, std::string chat_key, std::string text,
                             std::string why);

// `queue_reply` for a caller that logs every failure alike: true when delivered now, false
// when it waits behind an earlier reply, else the failure's sentence.
Task<Result<bool>> send_through_outbox(ChannelsState& state, std::string connection_id, std::string chat_key,
                                       std::string text);

// At a connection's start: a sender for every chat of it whose replies wait.
void resume_waiting_replies(ChannelsState& state, std::string_view connection_id);

// The waiting replies of one chat, oldest first.
Result<std::vector<OutboxRow>> waiting_replies_of(const ChannelsStore& store, std::string_view connection_id,
                                                  std::string_view chat_key);

// What the listing adds to a connection's status while replies wait: " · 1 reply waiting to
// be sent", " · 3 replies waiting to be sent".
std::string waiting_replies_note(std::size_t count);

}  // namespace qv::channels
