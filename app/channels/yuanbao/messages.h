#pragma once
// Yuanbao pushes and replies: a push body (JSON or protobuf) read into its message, the rules
// that make it an inbound message (a group message only when it mentions the bot), the live
// connections by App ID through whose queue replies reach the socket, the send with its
// confirmation, and the reply worker that answers a runner's messages in order.
//
// Thread safety: the connection registry has its own lock, held for a lookup, an insert or a
// removal only; a connection's queue may be pushed from any task. The worker is one task per
// runner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/senders.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::yuanbao {

struct YuanbaoElement {
  std::string type;
  std::string text;
  std::string data;
};

struct YuanbaoPush {
  std::string callback_command;
  std::string from_account;
  std::string sender_nickname;
  std::string group_code;
  std::string message_id;
  std::uint64_t time = 0;  // seconds or milliseconds, as the server sent it
  std::vector<YuanbaoElement> elements;
};

// None when a JSON body does not parse or protobuf bytes cannot be read.
std::optional<YuanbaoPush> yuanbao_handle_push(std::string_view body);
std::optional<InboundMessage> yuanbao_parse_message(const YuanbaoPush& push, std::string_view bot_id);
// True when the id is new (it is then kept); an empty id is always new and never kept.
bool yuanbao_seen_check(RecentIds& seen, std::string_view id);

// What waits for one sent reply's confirmation: one outcome, or closed when the connection
// ended first.
using YuanbaoReplyWait = BoundedQueue<Result<void>>;
struct YuanbaoRequest {
  std::string message_id;
  std::string frame;
  std::shared_ptr<YuanbaoReplyWait> outcome;
};
// What a bound connection's loop takes in: what its socket read, and the replies to write.
using YuanbaoEvent = std::variant<Result<ChannelSocket::Message>, YuanbaoRequest>;
using YuanbaoEvents = BoundedQueue<YuanbaoEvent>;

class YuanbaoSessions {
 public:
  struct Live {
    std::string bot_id;
    std::shared_ptr<YuanbaoEvents> events;
  };
  // A newer connection of the App ID replaces the entry.
  void publish(std::string_view app_id, Live live) EXCLUDES(mu_);
  std::optional<Live> find(std::string_view app_id) const EXCLUDES(mu_);
  // Removes the entry only while it still holds `events`.
  void withdraw(std::string_view app_id, const std::shared_ptr<YuanbaoEvents>& events) EXCLUDES(mu_);

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, Live, std::less<>> live_ GUARDED_BY(mu_);
};
// The live connections by App ID, kept in the channel state.
YuanbaoSessions& yuanbao_sessions(ChannelsState& state);

// Pieces of 1200 characters over the App ID's live connection, each confirmed within 30 s;
// without a connection it looks 6 times, 2 s apart. The state gives the sleep. A chat key
// that names no chat refuses for good.
Task<SendResult> yuanbao_send(ChannelsState& state, std::string app_id, std::string chat_key, std::string text);

// The state's `since` (Unix ms), or now written as the whole state.
Task<std::uint64_t> yuanbao_save_since(ChannelsState& state, std::string connection_id);

using YuanbaoInbox = BoundedQueue<InboundMessage>;
// Runs each queued message through the gate and hands its reply to the outbox's waiting
// replies (`waiting_replies.h`), which send it through the connection's live session; ends
// once the queue is closed and empty.
Task<void> yuanbao_reply_worker(ChannelsState& state, ChannelConnection connection,
                                std::shared_ptr<YuanbaoInbox> queue);

}  // namespace qv::channels::yuanbao
