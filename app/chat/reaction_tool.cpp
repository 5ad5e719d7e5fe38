/*
 * Carries out a model's call to put one emoji on a user message or take it back. The executor
 * hands the blocking work to `run_react_to_message`, which splits on the thread key: a "room:" key
 * only parks the emoji in `RoomReactions`, to be drained by `take`, while for other keys the
 * target message is found in the history and the emoji is written to its metadata. Both paths
 * answer success with the same compact JSON, and a failure found on the way comes back as an
 * object with an "error" text.
 */
#include "app/async/blocking.h"
#include "app/chat/reaction_tool.h"
#include "app/core/built_once.h"
#include "app/tools/shown_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/core/utf8.h"

namespace qv::chat {
namespace {

std::string error_json(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return o.dump();
}

std::string ok_json(const std::string& emoji) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  // Null tells a removal from a reaction: taking one back answers {"ok":true,"emoji":null}.
  o["emoji"] = emoji.empty() ? OrderedJson(nullptr) : OrderedJson(emoji);
  return o.dump();
}

OrderedJson prop(std::string_view type, std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

}  // namespace

void RoomReactions::park(const std::string& thread_key, std::int64_t messages_back, const std::string& emoji) {
  // Parked and removed by the same capped position, so a retraction of a far message finds it.
  const std::int64_t at = std::min(messages_back, kRoomReactionMaxBack);
  qv::MutexLock lock(mutex_);
  auto& list = lists_[thread_key];
  // Erasing first keeps at most one entry per position. With the cap of 20, an emoji parked at 35
  // lands on 20 and replaces whatever an earlier 20 or 28 left there.
  std::erase_if(list, [at](const auto& entry) { return entry.first == at; });
  if (!emoji.empty()) list.emplace_back(at, emoji);
}

std::vector<std::pair<std::int64_t, std::string>> RoomReactions::take(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  auto it = lists_.find(thread_key);
  if (it == lists_.end()) return {};
  // Moved out and erased under one lock, so a parked reaction is handed over once and a later
  // `park` starts a fresh list.
  auto out = std::move(it->second);
  lists_.erase(it);
  return out;
}

extension::ToolTraits reaction_tool_traits() {
  extension::ToolTraits t = extension::own_turn_traits();
  t.visible_to_person = true;
  return t;
}

static OrderedJson build_reaction_tool_definition() {
  OrderedJson p = OrderedJson::object();
  p["emoji"] = prop("string",
                    "The emoji to react with (e.g. '❤️', '😂', '👍'). Pass an empty string to remove your reaction.");
  OrderedJson back = OrderedJson::object();
  back["type"] = "integer";
  back["description"] =
      "Optional. React to an EARLIER user message: 1 = the one before the latest, 2 = two before, and so on. For "
      "when something lands late — the joke you only got after answering.";
  p["messages_back"] = std::move(back);
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(p);
  schema["required"] = OrderedJson::array({"emoji"});
  OrderedJson t = OrderedJson::object();
  t["name"] = "react_to_message";
  t["description"] =
      "React to a message with a single emoji, the way you'd tapback in iMessage. React when a person would, then "
      "carry on with whatever the message needs; a reaction that says it all can be the reply. Use it now and then, "
      "never as a status signal, and never narrate or explain a reaction. It goes on the user's most recent message "
      "unless messages_back says otherwise. One reaction per message: a different emoji replaces yours, and an empty "
      "string takes it back.";
  t["input_schema"] = std::move(schema);
  return t;
}

SharedJson reaction_tool_definition() { return built_once<build_reaction_tool_definition>(); }

std::string run_react_to_message(Chat& chat, RoomReactions& rooms, std::string_view thread_key,
                                 const OrderedJson& arguments, ipc::EventSink* events) {
  // Stays empty when the argument is missing, not a string or blank, and an empty emoji means
  // removal.
  std::string emoji;
  std::int64_t back = 0;
  if (arguments.is_object()) {
    if (auto e = arguments.find("emoji"); e != arguments.end() && e->is_string()) emoji = trim(e->get<std::string>());
    if (auto b = arguments.find("messages_back"); b != arguments.end() && b->is_number_integer()) {
      // Capped before the cast, since a larger unsigned value would turn negative; the signed
      // branch raises negatives to 0, the latest message.
      if (b->is_number_unsigned()) back = static_cast<std::int64_t>(std::min<std::uint64_t>(b->get<std::uint64_t>(), INT64_MAX));
      else back = std::max<std::int64_t>(b->get<std::int64_t>(), 0);
    }
  }
  // Rooms end here: success says only that the change is parked. Whether a message exists that far
  // back is not looked at, and no history event is sent.
  if (thread_key.starts_with("room:")) {
    rooms.park(std::string(thread_key), back, emoji);
    return ok_json(emoji);
  }
  auto conversation = current_conversation_id(chat, thread_key);
  if (!conversation) return error_json(conversation.error().message);
  // The lookup has two ways to give nothing: an error, handled above, or a success that holds no
  // conversation id.
  if (!*conversation) return error_json("Chat storage is unavailable.");
  std::vector<StoredMessage> messages;
  {
    qv::MutexLock lock(chat.histories_mutex);
    // Takes the history into a local under the lock, so the search and the metadata write below
    // run after it is released.
    messages = thread_history_locked(chat, thread_key);
  }
  std::optional<std::size_t> target;
  std::int64_t passed = 0;
  // Only the person's own messages count: a round's tool results and a goal's prompts are
  // stored as user rows too, but nobody sees them.
  for (std::size_t i = messages.size(); i > 0; --i) {
    const auto& m = messages[i - 1];
    if (!m.is_object() || !is_genuine_user_message(m)) continue;
    // For stored rows user A, assistant, user B and `back` 1, B raises `passed` to 1, the
    // assistant row is skipped, and A at index 0 becomes the target.
    if (passed == back) {
      target = i - 1;
      break;
    }
    ++passed;
  }
  if (!target) {
    if (back > 0) return error_json(fmt::format("There are fewer than {} user messages in this conversation.", back + 1));
    return error_json("There is no user message to react to yet.");
  }
  const std::string id = message_id_at(messages[*target], **conversation, *target);
  // An empty emoji is passed as no value, which is how a reaction is taken back.
  auto set = set_message_metadata(chat, thread_key, **conversation, id, "quonvelli_agent_reaction",
                                  emoji.empty() ? std::nullopt : std::optional<std::string>(emoji));
  if (!set) return error_json(set.error().message);
  emit_chat_history_changed(events, thread_key);
  return ok_json(emoji);
}

tools::ToolExecutor reaction_executor(std::shared_ptr<Chat> chat, std::shared_ptr<RoomReactions> rooms,
                                      AsyncRuntime* runtime) {
  return [chat, rooms, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    // Holds references, so the chat, the rooms and `call` must stay alive until the wait below is
    // over.
    auto react = [&chat, &rooms, &call] {
      return run_react_to_message(*chat, *rooms, call.context->thread_key, call.arguments, call.context->events);
    };
    std::string answer = co_await run_blocking_on(runtime, std::move(react));
    co_return tools::ToolResult{std::move(answer), std::nullopt};
  };
}

std::unique_ptr<extension::ToolFamily> reaction_tool_family(std::shared_ptr<Chat> chat,
                                                            std::shared_ptr<RoomReactions> rooms,
                                                            AsyncRuntime* runtime) {
  auto define = [](tools::ToolList& list, const extension::ToolFamily* family) {
    // Removing first leaves a single tool of this name when the list already has one.
    list.remove_named("react_to_message");
    list.add(reaction_tool_definition(), reaction_tool_traits(), family);
  };
  return tools::shown_tool_family("react_to_message", std::move(define), reaction_executor(std::move(chat), std::move(rooms), runtime));
}

}  // namespace qv::chat
