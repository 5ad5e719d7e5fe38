/*
 * Turns push bodies into messages for the reply worker and carries the answers back. The runner
 * calls yuanbao_handle_push, yuanbao_seen_check and yuanbao_parse_message in that order and queues
 * what is left. The worker handles one message at a time and leaves its reply in the outbox.
 * yuanbao_send finds the live connection in YuanbaoSessions, puts a request on its event queue and
 * waits for the outcome, so the registry is the only link between a send and the connection's
 * loop.
 */
#include "app/channels/yuanbao/messages.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/common/reply_pieces.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/waiting_replies.h"
#include "app/channels/yuanbao/protocol.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels::yuanbao {

using namespace std::chrono_literals;

namespace {

// The first key holding a non-empty string.
std::string first_text(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const Json& v = json_member(object, key); v.is_string() && !v.get_ref<const std::string&>().empty())
      return v.get<std::string>();
  return {};
}

// Unlike first_text it stops at any value that is not null, an empty string included. The result
// refers into `object` and must not be used once that object is gone.
const Json& first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const Json& v = json_member(object, key); !v.is_null()) return v;
  return json_member(object, "");
}

std::string text_of(const Json& content, std::string_view key) {
  const Json& v = json_member(content, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<YuanbaoElement> read_json_element(const Json& element) {
  const Json& type = first_present(element, {"msg_type", "MsgType"});
  if (!type.is_string()) return std::nullopt;
  YuanbaoElement out{type.get<std::string>(), {}, {}};
  const Json& raw = first_present(element, {"msg_content", "MsgContent"});
  Json content;
  if (raw.is_object()) {
    content = raw;
  } else if (raw.is_string()) {
    // A string is tried as JSON first: {"text":"hi"} inside a string gives hi, while a plain hi
    // does not parse and becomes the text itself.
    content = parse_json_or_discarded(raw.get<std::string>());
    if (content.is_discarded()) content = Json{{"text", raw.get<std::string>()}};
  }
  out.text = text_of(content, "text");
  out.data = text_of(content, "data");
  return out;
}

std::optional<YuanbaoElement> read_pb_element(std::string_view bytes) {
  auto fields = pb_read_fields(bytes);
  if (!fields) return std::nullopt;
  // Without field 2 this reads an empty string as no fields, so the element is kept with empty
  // text and data; only broken bytes drop it. The temporary string lasts through the call, and
  // each PbField owns its bytes.
  auto content = pb_read_fields(pb_find_bytes(*fields, 2));
  if (!content) return std::nullopt;
  return YuanbaoElement{pb_string_field(*fields, 1), pb_string_field(*content, 1), pb_string_field(*content, 4)};
}

std::optional<YuanbaoPush> read_json_push(std::string_view body) {
  const Json parsed = parse_json_or_discarded(body);
  if (parsed.is_discarded()) return std::nullopt;
  YuanbaoPush push;
  push.callback_command = first_text(parsed, {"callback_command"});
  push.from_account = first_text(parsed, {"from_account", "From_Account"});
  push.sender_nickname = first_text(parsed, {"sender_nickname", "nick_name"});
  push.group_code = first_text(parsed, {"group_code", "GroupId", "group_id"});
  push.message_id = first_text(parsed, {"msg_id", "msg_key", "MsgKey"});
  // A missing time becomes 0, which the runner takes as unknown and does not compare with `since`.
  push.time = json_u64(first_present(parsed, {"msg_time", "MsgTime"})).value_or(0);
  if (const Json& list = first_present(parsed, {"msg_body", "MsgBody"}); list.is_array())
    for (const auto& element : list)
      if (auto read = read_json_element(element)) push.elements.push_back(std::move(*read));
  return push;
}

std::optional<YuanbaoPush> read_pb_push(std::string_view body) {
  auto fields = pb_read_fields(body);
  if (!fields) return std::nullopt;
  YuanbaoPush push;
  push.callback_command = pb_string_field(*fields, 1);
  push.from_account = pb_string_field(*fields, 2);
  push.sender_nickname = pb_string_field(*fields, 4);
  push.group_code = pb_string_field(*fields, 6);
  push.time = pb_find_varint(*fields, 10).value_or(0);
  push.message_id = pb_string_field(*fields, 12);
  // The id falls back from field 12 to field 11, then to one built from the sender and fields 8
  // and 9: sender u1 with 77 and 5 gives u1:77:5. With field 8 missing or 0 the id stays empty,
  // and such a push is never taken for a repeat.
  if (push.message_id.empty()) push.message_id = pb_string_field(*fields, 11);
  if (const auto random = pb_find_varint(*fields, 8); push.message_id.empty() && random && *random != 0)
    push.message_id = fmt::format("{}:{}:{}", push.from_account, *random, pb_find_varint(*fields, 9).value_or(0));
  for (const auto& field : *fields)
    if (field.number == 13 && field.bytes)
      if (auto read = read_pb_element(*field.bytes)) push.elements.push_back(std::move(*read));
  return push;
}

// The clock gives whole seconds, so the result is a multiple of 1000. A negative time is raised to
// 0 first, because the cast would make it a huge number and later pushes would look too old.
std::uint64_t now_ms(const ChannelsState& state) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(state.services.unix_s(), 0)) * 1000;
}

}  // namespace

std::optional<YuanbaoPush> yuanbao_handle_push(std::string_view body) {
  // Read as a protobuf key, '{' (0x7b, 123) would be field 15 with wire type 3, which
  // pb_read_fields refuses, so this test takes no readable protobuf body away.
  if (body.starts_with('{')) return read_json_push(body);
  return read_pb_push(body);
}

std::optional<InboundMessage> yuanbao_parse_message(const YuanbaoPush& push, std::string_view bot_id) {
  const std::string& command = push.callback_command;
  if (command.find("Recall") != std::string::npos || command.find("WithDraw") != std::string::npos) return std::nullopt;
  // The bot's own messages are dropped, or it could end up answering itself.
  if (push.from_account.empty() || push.from_account == bot_id) return std::nullopt;
  std::vector<std::string> parts;
  bool mentioned = false;
  for (const auto& element : push.elements) {
    if (element.type == "TIMTextElem") {
      if (std::string text = trim(element.text); !text.empty()) parts.push_back(std::move(text));
    } else if (element.type == "TIMCustomElem") {
      const Json data = parse_json_or_discarded(element.data);
      // Only elem_type 1002 is used here. A mention of the bot sets the flag and adds no text; a
      // mention of someone else keeps its text in the sentence. In a group, the bot's mention
      // followed by " /help " gives /help.
      if (!data.is_object() || json_i64(json_member(data, "elem_type")) != 1002) continue;
      if (text_of(data, "user_id") == bot_id) mentioned = true;
      else if (std::string text = trim(text_of(data, "text")); !text.empty()) parts.push_back(std::move(text));
    }
  }
  // In groups only a message that mentions the bot is answered.
  if (!push.group_code.empty() && !mentioned) return std::nullopt;
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  // A full-width solidus, so slash commands typed on a Chinese keyboard work.
  constexpr std::string_view kFullwidthSolidus = "\xef\xbc\x8f";
  if (text.starts_with(kFullwidthSolidus)) text = fmt::format("/{}", text.substr(kFullwidthSolidus.size()));
  if (trim(text).empty()) return std::nullopt;
  InboundMessage message;
  // yuanbao_send takes this key apart again, so both prefixes must stay the same there.
  message.chat_key = push.group_code.empty() ? fmt::format("direct:{}", push.from_account)
                                             : fmt::format("group:{}", push.group_code);
  message.sender_id = push.from_account;
  message.sender_name = trim(push.sender_nickname).empty() ? push.from_account : push.sender_nickname;
  message.text = std::move(text);
  return message;
}

bool yuanbao_seen_check(RecentIds& seen, std::string_view id) { return id.empty() || seen.admit(id); }

void YuanbaoSessions::publish(std::string_view app_id, Live live) {
  qv::MutexLock lock(mu_);
  live_.insert_or_assign(std::string(app_id), std::move(live));
}

std::optional<YuanbaoSessions::Live> YuanbaoSessions::find(std::string_view app_id) const {
  qv::MutexLock lock(mu_);
  auto it = live_.find(app_id);
  if (it == live_.end()) return std::nullopt;
  // The caller gets a copy, so it can await without the lock, and the shared pointer keeps the
  // queue alive even if the entry is withdrawn meanwhile.
  return it->second;
}

void YuanbaoSessions::withdraw(std::string_view app_id, const std::shared_ptr<YuanbaoEvents>& events) {
  qv::MutexLock lock(mu_);
  // When a newer connection has already replaced the entry, the older one's late withdrawal finds
  // a different queue and leaves the new entry in place.
  if (auto it = live_.find(app_id); it != live_.end() && it->second.events == events) live_.erase(it);
}

YuanbaoSessions& yuanbao_sessions(ChannelsState& state) { return state.adapters.get<YuanbaoSessions>(); }

Task<SendResult> yuanbao_send(ChannelsState& state, std::string app_id, std::string chat_key, std::string text) {
  const bool group = chat_key.starts_with("group:");
  // group:g1 gives g1 and direct:u1 gives u1; a key with neither prefix is taken whole as a direct
  // target. A colon left over, as in room:g1, is refused below.
  std::string target = chat_key;
  if (group) target = chat_key.substr(6);
  else if (chat_key.starts_with("direct:")) target = chat_key.substr(7);
  if (trim(target).empty() || target.find(':') != std::string::npos)
    co_return SendError(fail("Yuanbao chat identifier was invalid."), 0, true);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Each piece is confirmed before the next is written, which keeps their order, and the first
  // failure ends the send. The connection is looked up again for every piece, so a reconnect
  // between two pieces is picked up.
  for (const ReplyPiece& piece : reply_pieces(text, 1200)) {
    std::optional<YuanbaoSessions::Live> live;
    for (int look = 0; look < 6; ++look) {
      if (look > 0) co_await channel_sleep(state, 2s);
      live = yuanbao_sessions(state).find(app_id);
      if (live) break;
    }
    if (!live) co_return piece.failed(fail("Yuanbao is not connected right now."));
    // The connection's loop matches the answer by this id. The sequence number keeps ids apart;
    // the frame built below takes another one of its own.
    const std::string reply_id = fmt::format("{}_{}", group ? "grp" : "c2c", yuanbao_next_sequence());
    std::string element;
    std::string content;
    pb_write_bytes(content, 1, piece.text);
    // The layout mirrors read_pb_element: type in field 1, content in field 2, and the text in the
    // content's field 1.
    pb_write_bytes(element, 1, "TIMTextElem");
    pb_write_bytes(element, 2, content);
    std::string body;
    pb_write_bytes(body, 1, reply_id);
    pb_write_bytes(body, 2, target);
    if (!live->bot_id.empty()) pb_write_bytes(body, 3, live->bot_id);
    pb_write_bytes(body, group ? 6 : 5, element);
    // Shared with the connection's loop, so an answer that comes after this send gave up still has
    // a queue to go to.
    auto wait = std::make_shared<YuanbaoReplyWait>(ex, 1);
    YuanbaoRequest request{reply_id,
                           yuanbao_new_request(group ? "send_group_message" : "send_c2c_message", reply_id,
                                               "yuanbao_vavedava_proxy", body),
                           wait};
    if (!co_await live->events->push(YuanbaoEvent(std::move(request))))
      co_return piece.failed(fail("Yuanbao is not connected right now."));
    // Three layers come back: no value after 30 s, an empty value when the wait was closed, else
    // the outcome itself, which may be a refusal.
    auto popped = co_await pop_within(state, *wait, 30s);
    if (!popped) co_return piece.failed(fail("Yuanbao did not confirm the reply in time."));
    auto outcome = std::move(*popped);
    if (!outcome) co_return piece.failed(fail("The Yuanbao connection dropped before the reply was confirmed."));
    if (!*outcome) co_return piece.failed(std::move(*outcome).error());
  }
  co_return SendResult();
}

Task<std::uint64_t> yuanbao_save_since(ChannelsState& state, std::string connection_id) {
  auto load = [&state, &connection_id] { return load_connection_state(state.store, connection_id); };
  auto loaded = co_await run_blocking_on(state.runtime(), std::move(load));
  if (loaded && loaded->is_object())
    if (auto it = loaded->find("since"); it != loaded->end() && it->is_number_unsigned()) co_return it->get<std::uint64_t>();
  const std::uint64_t since = now_ms(state);
  const OrderedJson fresh{{"since", since}};
  auto save = [&state, &connection_id, &fresh] { return save_connection_state(state.store, connection_id, fresh); };
  // A failed save is only logged, since the returned value still serves the current runner.
  if (auto saved = co_await run_blocking_on(state.runtime(), std::move(save)); !saved)
    append_app_log(fmt::format("Yuanbao channel state could not be saved: {}", saved.error().message));
  co_return since;
}

Task<void> yuanbao_reply_worker(ChannelsState& state, ChannelConnection connection,
                                std::shared_ptr<YuanbaoInbox> queue) {
  const auto failed = [&state, &connection](std::string_view error) {
    append_app_log(fmt::format("Yuanbao channel turn failed: {}", error));
    set_channel_status(state, connection.id, kMessageFailedStatus);
  };
  // One message is finished before the next is popped, so replies are queued in the order the
  // messages came. An error, or a message without a reply, does not stop the loop.
  while (auto message = co_await queue->pop()) {
    auto outcome = co_await handle_channel_message(state, connection, std::move(*message));
    if (!outcome) {
      failed(outcome.error().message);
      continue;
    }
    if (!*outcome) continue;
    // Through the outbox: a reply Yuanbao does not take now waits for its retry in the chat's
    // order, and the next messages go on.
    std::string target = (*outcome)->target;
    std::string text = (*outcome)->text;
    auto queued = co_await queue_reply(state, connection.id, std::move(target), std::move(text));
    if (queued.fate == QueuedReply::Fate::dropped)
      append_app_log(fmt::format("Yuanbao reply not delivered: {}", queued.why));
  }
}

}  // namespace qv::channels::yuanbao
