#pragma once
// A WeCom AI bot's live session: one writer for every frame, commands whose answers come back
// matched by request id in any order, the registry of live sessions by bot id, the session
// loop with its heartbeat and silence rule, and the worker that answers message callbacks on
// the callback's request id (a one-to-one chat falls back to a fresh message).
//
// Thread safety: a link's pending map and the registry each have one lock, held only to enter,
// take or remove an entry; the writer queue keeps the order of the frames put on it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/channels/wecom/wecom.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::channels::wecom {

inline constexpr std::chrono::seconds kWecomAnswerLimit{15};
inline constexpr std::chrono::seconds kWecomHeartbeat{30};
inline constexpr std::chrono::seconds kWecomSilence{100};
inline constexpr std::string_view kWecomNotConnected = "WeCom is not connected right now.";

class WecomLink {
 public:
  explicit WecomLink(const asio::any_io_executor& ex) : writer(ex, kUnboundedQueue), writer_ex_(ex) {}
  BoundedQueue<std::string> writer;
  asio::any_io_executor writer_executor();

  // A waiter for the answer to `req_id`, replacing an earlier one.
  struct Waiter;
  std::shared_ptr<Waiter> wait_for(const std::string& req_id);
  void forget(const std::string& req_id, const std::shared_ptr<Waiter>& waiter);
  // Hands an answer to its waiter; false when nobody waits for it.
  bool answer(const std::string& req_id, Json frame);
  // Drops every waiter: they end without an answer.
  void drop_all();

 private:
  asio::any_io_executor writer_ex_;
  qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pending_ GUARDED_BY(mu_);
};

// Sends one command and waits (at most 15 s on the services' clock) for its answer.
Task<Result<Json>> wecom_send(ChannelsState& state, std::shared_ptr<WecomLink> link, std::string cmd, std::string req_id,
                              OrderedJson body);

// The channel state's live session of the bot id, or null.
std::shared_ptr<WecomLink> wecom_live_link(ChannelsState& state, std::string_view bot_id);

struct WecomMessage {
  std::string message_id;
  std::string req_id;
  std::string sender_id;
  std::string chat_key;
  std::string text;
};
std::string wecom_strip_mention(std::string_view text);
std::optional<WecomMessage> wecom_parse_message(const Json& frame);
bool wecom_is_disconnect_event(const Json& frame);
OrderedJson wecom_markdown_body(std::string_view text);

// The dispatcher's send to a "single:" chat over the live session; a group refuses for good.
Task<SendResult> wecom_send_chat(ChannelsState& state, ChannelSettings settings, std::string chat_key, std::string text);

RunnerFrame wecom_runner_frame();
Task<Result<void>> run_wecom(TransportPass& pass);
// `url` differs only in tests.
Task<Result<void>> run_wecom_at(TransportPass& pass, std::string url);

// Outreach reaches one-to-one chats only: the bot writes to a group right after a mention.
std::shared_ptr<const ChannelTraits> wecom_traits();

// Enters the AI bot's runner and its sender.
Result<void> add_wecom_channel(ChannelsState& state);

}  // namespace qv::channels::wecom
