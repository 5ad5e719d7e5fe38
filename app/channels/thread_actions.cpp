/*
 * Carries out what the owner does to a channel chat from the workspace window: writing, clearing,
 * taking over and keeping notes. The exported functions check the window first, then resolve the
 * thread key to a connection and a chat key before they act. A send has two stages: plan_send
 * reads the stores on the blocking pool and refuses or picks a route, then takeover_send or
 * owner_send takes the chat's turn lock and delivers. Notes and takeovers pass through
 * resolve_guest_thread and answer with the state read back from the database. Sends, successful
 * clears and takeover changes are announced through the event sink, note edits are not.
 */
#include "app/channels/thread_actions.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/reply_turn.h"
#include "app/channels/roles.h"
#include "app/channels/store.h"
#include "app/channels/threads.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/memory/chat_store.h"
#include "app/channels/outreach.h"
#include "app/settings/settings.h"

namespace qv::channels {

namespace {

constexpr std::string_view kNotPairedChat = "This chat is not a paired channel chat.";
constexpr std::string_view kChannelGone = "This chat's channel was removed or now answers with another companion.";
constexpr std::string_view kOnlyGuestChat = "Only a guest's chat takes notes or a takeover.";

// The event carries the companion's id alone, so a listener has to load the threads again to learn
// what changed.
void threads_changed(ipc::EventSink& events, std::string_view companion_id) {
  events.emit_all("channel-threads-changed", OrderedJson{{"companionId", std::string(companion_id)}});
}

// Returns a snapshot by value. Without a settings service it holds the defaults, and the pause
// check and label language in owner_send then follow those.
settings::Settings live_settings(const ChannelsState& state) {
  return state.services.settings ? state.services.settings->settings() : settings::Settings();
}

// The connection of a thread key that answers for the companion.
Result<std::pair<ChannelConnection, std::string>> thread_connection(const ChannelsState& state,
                                                                    std::string_view companion_id,
                                                                    std::string_view key) {
  // The key comes from the caller, so ownership is proved here. A connection that is gone and one
  // that answers for another companion get the same refusal, while a failed look-up keeps its own
  // error.
  auto parsed = parse_channel_conversation_key(key);
  if (!parsed) return fail(std::string(kNotPairedChat));
  auto connection = find_channel_connection(state, parsed->first);
  if (!connection) return std::move(connection).error();
  if (!*connection || (*connection)->companion_id != companion_id) return fail(std::string(kChannelGone));
  return std::pair{std::move(**connection), std::move(parsed->second)};
}

Result<std::pair<ChannelConnection, std::string>> resolve_guest_thread(const ChannelsState& state,
                                                                       std::string_view companion_id,
                                                                       std::string_view key) {
  auto thread = thread_connection(state, companion_id, key);
  if (!thread) return thread;
  // The chat of messages that used the owner's address without proof is a guest's.
  if (unproven_chat_origin(thread->second)) return thread;
  auto role = sender_role(state.store, thread->first.id, thread->second);
  if (!role) return std::move(role).error();
  // An empty role is not equal to guest, so a chat with no stored role, such as the owner's own,
  // is refused here too.
  if (*role != SenderRole::guest) return fail(std::string(kOnlyGuestChat));
  return thread;
}

// Reads through the caller's open connection, so a write just made on it already shows in the
// answer.
Result<OrderedJson> state_json(Db& db, std::string_view connection_id, std::string_view chat_key) {
  auto taken = channel_takeover_state(db, connection_id, chat_key);
  if (!taken) return std::move(taken).error();
  return takeover_state_json(*taken);
}

// The owner's label on a message written from the workspace, in the interface's language.
std::string_view owner_label(const settings::Settings& settings) {
  // Matched by prefix: "pt" and "pt-BR" give "Dono", any other value, the empty one included,
  // gives "Owner".
  return settings.app_language.starts_with("pt") ? "Dono" : "Owner";
}

// Delivers the owner's words to the guest unchanged, with no companion turn, so the returned reply
// is empty. The message is stored only after the delivery succeeded: a refused send leaves nothing
// in the conversation.
Task<Result<std::string>> takeover_send(ChannelsState& state, chat::Chat& chat, ChannelConnection connection,
                                        std::string chat_key, std::string key, std::string text) {
  auto lock = state.busy_chats.chat_lock(connection.id, chat_key);
  // Held to the end of the coroutine, so another send to this chat cannot come between the
  // delivery and the stored message, and both keep the same order.
  TurnLock::Held held = co_await lock->lock();
  auto sent = co_await send_channel_message(state, connection.id, chat_key, text);
  if (!sent) co_return std::move(sent).error();
  chat::StoredMessage m = chat::StoredMessage::object();
  // Stored in the assistant's role, as it speaks from the companion's side of the chat. The extra
  // flag is what tells it from text the model wrote.
  m["role"] = "assistant";
  m["content"] = std::move(text);
  m["quonvelli_operator"] = true;
  // The captured references point into this coroutine's frame, which stays alive while the
  // co_await below is pending. The append's result is dropped because the guest already has the
  // message: an error here would report a delivered message as unsent.
  auto append = [&chat, &key, &m] { (void)chat::append_message(chat, key, std::move(m)); };
  co_await run_blocking_on(state.runtime(), std::move(append));
  co_return std::string();
}

Task<Result<std::string>> owner_send(ChannelsState& state, ChannelConnection connection, std::string chat_key,
                                     std::string text, settings::Settings settings) {
  // Refused before waiting for the lock. The pause concerns companion turns, so takeover_send,
  // which runs none, has no such check.
  if (settings.paused_all) co_return fail("Quonvelli is paused. Resume it to let companions work again.");
  auto lock = state.busy_chats.chat_lock(connection.id, chat_key);
  TurnLock::Held held = co_await lock->lock();
  // Resolved once the lock is held, so a change made while an earlier turn was running still
  // counts for this one.
  ChatAbilities abilities = resolve_chat_abilities(state.store, false, connection.id, chat_key);
  auto turn = co_await reply_to_channel_message(state, connection, chat_key, text, abilities, std::nullopt,
                                                std::make_shared<StopSignal>());
  if (!turn) co_return std::move(turn).error();
  // Recorded before the delivery, so the status of the turn stands even when the send below fails.
  set_reply_status(state, connection.id, turn->status);
  // Only the echo is cut, the turn above received the whole text. For "Hi" answered with "Hello"
  // the chat gets "Owner: Hi", a blank line and "Hello"; with an empty reply it gets just "Owner:
  // Hi".
  const std::string shown = cut_chars(text, kOwnerEchoChars);
  std::string message = turn->reply.empty() ? fmt::format("{}: {}", owner_label(settings), shown)
                                            : fmt::format("{}: {}\n\n{}", owner_label(settings), shown, turn->reply);
  auto sent = co_await send_channel_message(state, connection.id, chat_key, std::move(message));
  if (!sent) co_return std::move(sent).error();
  co_return std::move(turn->reply);
}

// Where a message from the workspace goes, with what is needed to send it.
struct SendPlan {
  ChannelConnection connection;
  std::string chat_key;
  // The snapshot the plan was made with. owner_send takes the pause and the label language from it
  // instead of reading the settings again.
  settings::Settings settings;
  bool takeover = false;  // a guest's chat the owner has taken over
};

// The store and companion reads that decide where a workspace message goes; the refusal
// the person sees when it cannot go.
Result<SendPlan> plan_send(const ChannelsState& state, std::string_view companion_id, std::string_view key) {
  auto thread = thread_connection(state, companion_id, key);
  if (!thread) return std::move(thread).error();
  // Both halves of the thread are moved into the plan, so the references below must point at the
  // plan's members and not at the emptied thread.
  SendPlan plan{std::move(thread->first), std::move(thread->second), live_settings(state)};
  const ChannelConnection& connection = plan.connection;
  const std::string& chat_key = plan.chat_key;
  auto companion =
      companions::load_companion(*state.services.companions, companion_id, companions::companion_settings(plan.settings));
  if (!companion) return std::move(companion).error();
  // The key is rebuilt with the companion's current provider and compared with the one given.
  // After a switch from provider a to provider b, a key made under a no longer matches, and the
  // send stops before it adds to a conversation the companion has left.
  if (key != channel_conversation_key(companion->id, companion->provider, connection.id, chat_key))
    return fail(
        "This chat belongs to the companion's previous AI provider. Its new messages continue in the chat itself.");
  if (!connection.enabled) return fail(fmt::format("{} is off. Turn it on in the companion's Channels.", connection.name));
  if (!outreach::is_channel_provider(connection.provider))
    return fail(fmt::format("{} can only answer inside its own chat.", channel_provider_label(connection.provider)));
  // Messages that used the owner's address without proof have a guest's chat: the companion
  // never answers into it as the owner, and the owner only by taking it over.
  const auto unproven = unproven_chat_origin(chat_key);
  // An unproven origin counts as a guest without a role look-up. Its value is spelled out as the
  // full Result type so that both arms of the conditional agree.
  auto role = unproven ? Result<std::optional<SenderRole>>(std::optional<SenderRole>(SenderRole::guest))
                       : sender_role(state.store, connection.id, chat_key);
  if (!role) return std::move(role).error();
  if (*role == SenderRole::blocked) return fail("This chat is blocked. Unblock it to write here.");
  // An empty role can mean the owner's own chat or a person whose pairing was removed, and
  // is_unpaired_chat tells them apart. It also answers true when the store cannot be read, so a
  // doubtful chat is refused instead of being answered as the owner's.
  if (!*role && is_unpaired_chat(state.store, connection.id, chat_key))
    return fail("This person is no longer paired. Their next message asks for a new code.");
  if (*role == SenderRole::guest) {
    if (!is_taken_over(state.store, connection.id, chat_key))
      return fail(fmt::format("Take this chat over to answer {} yourself, or leave {} a note.",
                              unproven ? *unproven : sender_display_name(state.store, connection.id, chat_key),
                              companion->name));
    // Reached only for a guest's chat with an active takeover. The owner's own chats leave the
    // flag false, which sends them through a companion turn.
    plan.takeover = true;
  }
  return plan;
}

Task<Result<std::string>> send_body(ChannelsState& state, chat::Chat& chat, std::string companion_id,
                                    std::string key, std::string raw_text) {
  std::string text = trim(raw_text);
  if (text.empty()) co_return fail("Write a message first.");
  // Borrows companion_id and key from this frame, so key may be moved away only after the awaited
  // plan is back.
  auto read = [&state, &companion_id, &key] { return plan_send(state, companion_id, key); };
  auto plan = co_await run_blocking_on(state.runtime(), std::move(read));
  if (!plan) co_return std::move(plan).error();
  if (plan->takeover) {
    auto sent = co_await takeover_send(state, chat, std::move(plan->connection), std::move(plan->chat_key),
                                       std::move(key), std::move(text));
    co_return sent;
  }
  auto answered = co_await owner_send(state, std::move(plan->connection), std::move(plan->chat_key), std::move(text),
                                      std::move(plan->settings));
  co_return answered;
}

Task<Result<void>> clear_body(ChannelsState& state, chat::Chat& chat, std::string companion_id, std::string key) {
  auto threads = load_channel_threads(state, chat, companion_id);
  if (!threads) co_return std::move(threads).error();
  const ChannelThread* thread = nullptr;
  // The key must be one that load_channel_threads returned, which ties it to this companion and
  // its connections before anything is deleted.
  for (const auto& t : *threads)
    if (t.key == key) thread = &t;
  if (!thread) co_return fail(std::string(kNotCompanionThread));
  const std::string connection_id = thread->connection_id;
  const std::string chat_key = thread->chat_key;
  auto lock = state.busy_chats.chat_lock(connection_id, chat_key);
  // A send in progress finishes first. Without the wait, its messages could be stored again just
  // after the deletion.
  TurnLock::Held held = co_await lock->lock();
  // Checked again although load_channel_threads did so, because the storage may have closed while
  // the lock was awaited.
  if (!chat.store.is_open()) co_return fail(std::string(memory::kChatStorageUnavailable));
  // Listed anew because load_channel_threads keeps one row per chat, while the same chat can have
  // a separate key for each provider. The comparison below therefore uses connection and chat key,
  // not the whole key.
  auto rows = list_channel_conversations(chat.store, companion_id);
  if (!rows) co_return std::move(rows).error();
  // Conversations kept under the companion's earlier providers go too.
  for (const auto& row : *rows) {
    auto parsed = parse_channel_conversation_key(row.key);
    if (parsed && parsed->first == connection_id && parsed->second == chat_key)
      chat::delete_provider_conversations(chat, row.key);
  }
  co_return ok();
}

}  // namespace

OrderedJson takeover_state_json(const TakeoverState& state) {
  OrderedJson notes = OrderedJson::array();
  for (const auto& n : state.notes) notes.push_back(OrderedJson{{"id", n.id}, {"at", n.at}, {"text", n.text}});
  OrderedJson j = OrderedJson::object();
  j["takenOver"] = state.active;
  // Null instead of a missing field, so a reader finds the same three keys in every state.
  j["since"] = state.since ? OrderedJson(*state.since) : OrderedJson(nullptr);
  j["notes"] = std::move(notes);
  return j;
}

Task<Result<std::string>> channel_thread_send(std::string window, ChannelsState& state, chat::Chat& chat,
                                              ipc::EventSink& events, std::string companion_id, std::string key,
                                              std::string text) {
  if (window != "workspace") co_return fail(std::string(kOnlyStudioWrites));
  auto sent = co_await send_body(state, chat, companion_id, std::move(key), std::move(text));
  // Announced after a failure too: in owner_send the reply turn may have run before the delivery
  // failed. companion_id is copied into send_body because it is still needed here.
  threads_changed(events, companion_id);
  co_return sent;
}

Task<Result<void>> channel_thread_clear(std::string window, ChannelsState& state, chat::Chat& chat,
                                        ipc::EventSink& events, std::string companion_id, std::string key) {
  if (window != "workspace") co_return fail(std::string(kOnlyStudioManages));
  auto cleared = co_await clear_body(state, chat, companion_id, std::move(key));
  // The errors of clear_body all return before its first deletion, so a failed clear has nothing
  // to announce.
  if (cleared) threads_changed(events, companion_id);
  co_return cleared;
}

Result<OrderedJson> channel_thread_operator(std::string_view window, ChannelsState& state,
                                            std::string_view companion_id, std::string_view key) {
  if (window != "workspace") return fail(std::string(kOnlyStudioShows));
  auto thread = resolve_guest_thread(state, companion_id, key);
  // As a plain reader it turns every refusal into a default state: a chat that is not a guest's,
  // an unknown key and a failed look-up give no error to the window.
  if (!thread) return takeover_state_json(TakeoverState{});
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  return state_json(*db, thread->first.id, thread->second);
}

Result<OrderedJson> channel_thread_note(std::string_view window, ChannelsState& state, std::string_view companion_id,
                                        std::string_view key, std::string_view raw_text) {
  if (window != "workspace") return fail(std::string(kOnlyStudioManages));
  auto thread = resolve_guest_thread(state, companion_id, key);
  if (!thread) return std::move(thread).error();
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  const std::string text = trim(raw_text);
  if (text.empty()) return fail("Write the note first.");
  // Counted in characters after trimming, not in bytes: 1000 characters pass and 1001 do not,
  // however many bytes they take.
  if (utf8_length(text) > kOperatorNoteChars)
    return fail(fmt::format("Keep a note under {} characters.", kOperatorNoteChars));
  const auto& [connection, chat_key] = *thread;
  if (auto r = db->run("INSERT INTO channel_operator_notes(connection_id, chat_key, at, text) VALUES (?1, ?2, ?3, ?4)",
                       connection.id, chat_key, state.services.unix_ms(), text);
      !r)
    return std::move(r).error();
  // Runs after the insert so that the new note is counted: with 40 notes stored, the 41st pushes
  // out the oldest. Notes with the same time are ranked by id, the higher one staying.
  if (auto r = db->run("DELETE FROM channel_operator_notes WHERE connection_id=?1 AND chat_key=?2 AND id NOT IN "
                       "(SELECT id FROM channel_operator_notes WHERE connection_id=?1 AND chat_key=?2 "
                       "ORDER BY at DESC, id DESC LIMIT ?3)",
                       connection.id, chat_key, kOperatorNotesKept);
      !r)
    return std::move(r).error();
  return state_json(*db, connection.id, chat_key);
}

Result<OrderedJson> channel_thread_note_remove(std::string_view window, ChannelsState& state,
                                               std::string_view companion_id, std::string_view key, std::int64_t id) {
  if (window != "workspace") return fail(std::string(kOnlyStudioManages));
  auto thread = resolve_guest_thread(state, companion_id, key);
  if (!thread) return std::move(thread).error();
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  const auto& [connection, chat_key] = *thread;
  // Connection and chat are part of the condition, so the id of another chat's note deletes
  // nothing. An id without a match is no error, the unchanged state is returned.
  if (auto r = db->run("DELETE FROM channel_operator_notes WHERE id=?1 AND connection_id=?2 AND chat_key=?3", id,
                       connection.id, chat_key);
      !r)
    return std::move(r).error();
  return state_json(*db, connection.id, chat_key);
}

Result<OrderedJson> channel_thread_takeover(std::string_view window, ChannelsState& state, ipc::EventSink& events,
                                            std::string_view companion_id, std::string_view key, bool on) {
  if (window != "workspace") return fail(std::string(kOnlyStudioManages));
  auto thread = resolve_guest_thread(state, companion_id, key);
  if (!thread) return std::move(thread).error();
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  const auto& [connection, chat_key] = *thread;
  // The start time moves only when an inactive takeover becomes active. Switched on at 1000 and
  // again at 2000, since stays 1000; switched off at 3000 it is still 1000; switched on at 4000 it
  // becomes 4000. In the update, channel_takeover.active is the value stored before this
  // statement.
  if (auto r = db->run("INSERT INTO channel_takeover(connection_id, chat_key, active, since) VALUES (?1, ?2, ?3, ?4)\n"
                       "            ON CONFLICT(connection_id, chat_key) DO UPDATE SET active=excluded.active,\n"
                       "            since=CASE WHEN excluded.active=1 AND channel_takeover.active=0 THEN "
                       "excluded.since ELSE channel_takeover.since END",
                       connection.id, chat_key, std::int64_t{on ? 1 : 0}, state.services.unix_ms());
      !r)
    return std::move(r).error();
  auto out = state_json(*db, connection.id, chat_key);
  if (out) threads_changed(events, companion_id);
  return out;
}

}  // namespace qv::channels
