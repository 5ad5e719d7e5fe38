/*
 * Carries out the user's changes to a companion's conversations and folders, and registers the
 * commands that reach them. Nearly every path has the same shape: turn companion and provider into
 * a thread key, change the store under that key, then answer with the thread's list read anew, so
 * the caller never patches its own copy. Creating, selecting, archiving and deleting also take the
 * chat run guard, which the other commands do without. A deletion has a second stage, tracked by a
 * record in the store, so that one cut short can be finished later. Reactions differ: they change
 * one message's metadata and announce it by an event instead of returning a list.
 */
#include "app/chat/conversation_commands.h"

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/message_commands.h"
#include "app/chat/run_guard.h"
#include "app/chat/thread_store.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"
#include "app/memory/chat_store.h"

namespace qv::chat {

namespace {

// Reads the list after the change has been stored, so an error from here does not mean that the
// rename, move or folder change before it failed.
Result<OrderedJson> listing(Chat& chat, std::string_view thread_key) {
  auto list = conversation_list(chat, thread_key);
  if (!list) return std::move(list).error();
  return conversation_list_json(*list);
}

// Yields the thread key only when the store is open, so callers can go straight to `chat.store`
// with it. The key is resolved first, so a resolution error is reported ahead of the storage one.
Result<std::string> open_thread(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                std::string_view provider) {
  auto key = resolve_goal_conversation(store, shared, companion_id, provider);
  if (!key) return key;
  if (!chat.store.is_open()) return fail(std::string(kChatStorageUnavailable));
  return key;
}

}  // namespace

// `conversation_id` is empty for a create. `hooks` may be null, and each function in it may be
// unset; both are tested before a call.
Result<OrderedJson> change_live_conversation(ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ChatAbort& abort,
                                ConversationCommand command, std::string_view companion_id,
                                std::string_view provider, const std::optional<std::string>& conversation_id,
                                const ConversationHooks* hooks) {
  // Taken before anything is read and held in this scope until the return, so the command, the
  // clean-up and the `selected` hook all run under the same guard. When it cannot be had, nothing
  // has been changed.
  auto guard = acquire_chat_run(abort);
  if (!guard) return std::move(guard).error();
  auto key = open_thread(store, shared, chat, companion_id, provider);
  if (!key) return std::move(key).error();
  // A delete's clean-up (goals, check-backs) is announced before the conversation list.
  std::function<void()> cleanup;
  // Stays an empty function for every other command, and for a delete without an id. It captures
  // locals and parameters by reference, so it may be called only while this function is running.
  if (command == ConversationCommand::remove && conversation_id)
    cleanup = [&] { finish_conversation_removal(chat, events, hooks, companion_id, *conversation_id); };
  auto list = run_conversation_command(chat, events, command, companion_id, provider, conversation_id, cleanup);
  // Runs only once the selection has succeeded; after a failed command the hook hears nothing.
  if (list && hooks != nullptr && conversation_id && command == ConversationCommand::select && hooks->selected)
    hooks->selected(events, companion_id, *conversation_id);
  return list;
}

// Second stage of a delete. The store's removal record is ended last: if the program stops during
// the earlier steps, the record is still there and `finish_cut_off_conversation_removals` runs
// them all again. The steps must therefore bear repeating, and the `deleted` hook can be called
// twice for one conversation.
void finish_conversation_removal(Chat& chat, ipc::EventSink& events, const ConversationHooks* hooks,
                                 std::string_view companion_id, std::string_view conversation_id) {
  chat.store.prune_orphan_goals();
  if (hooks != nullptr && hooks->deleted) hooks->deleted(events, companion_id, conversation_id);
  // A failure is only logged, since the conversation's clean-up is already done; the record that
  // stays makes a later pass repeat it.
  if (auto ended = chat.store.end_conversation_removal(conversation_id); !ended)
    log_line("ui  the removal of conversation {} stays recorded: {}", conversation_id, ended.error().message);
}

// Replays the second stage for every removal still on record. A closed store or an unreadable
// record list ends it without an error to the caller.
void finish_cut_off_conversation_removals(Chat& chat, ipc::EventSink& events, const ConversationHooks* hooks) {
  if (!chat.store.is_open()) return;
  auto removals = chat.store.unfinished_conversation_removals();
  if (!removals) {
    log_line("ui  conversation removals not read: {}", removals.error().message);
    return;
  }
  // Records hold the thread key, while the hooks want the companion id: "abc:conversation" gives
  // "abc", and a key without the suffix is used whole. The view points into `removal`, which
  // outlives the call that uses it.
  constexpr std::string_view kSuffix = ":conversation";
  for (const auto& removal : *removals) {
    std::string_view companion_id = removal.thread_key;
    if (companion_id.ends_with(kSuffix)) companion_id.remove_suffix(kSuffix.size());
    finish_conversation_removal(chat, events, hooks, companion_id, removal.conversation_id);
    log_line("ui  the removal of conversation {} that the last exit cut off was finished", removal.conversation_id);
  }
}

// The emptiness test looks at the collapsed text, not at the raw input. Only an empty name gets
// `refusal`; a name over `max_chars` is shortened and accepted.
Result<std::string> normalize_conversation_name(std::string_view text, std::size_t max_chars,
                                                std::string_view refusal) {
  std::string collapsed = memory::collapse_whitespace(text);
  if (collapsed.empty()) return fail(std::string(refusal));
  return cut_chars(collapsed, max_chars);
}

// Takes no run guard, so it does not wait for or refuse because of a running turn. The title is
// normalized before the store is touched, so a refused one changes nothing.
Result<OrderedJson> rename_conversation(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                        std::string_view provider, std::string_view conversation_id,
                                        std::string_view title) {
  auto key = open_thread(store, shared, chat, companion_id, provider);
  if (!key) return std::move(key).error();
  auto name = normalize_conversation_name(title, kTitleChars, "A conversation title needs 1–60 characters.");
  if (!name) return std::move(name).error();
  if (auto r = chat.store.rename_conversation(*key, conversation_id, *name); !r) return std::move(r).error();
  return listing(chat, *key);
}

// `folder` goes to the store just as it came: an absent value and an empty string stay distinct
// here.
Result<OrderedJson> move_conversation(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                      std::string_view provider, std::string_view conversation_id,
                                      const std::optional<std::string>& folder) {
  auto key = open_thread(store, shared, chat, companion_id, provider);
  if (!key) return std::move(key).error();
  if (auto r = chat.store.move_conversation(*key, conversation_id, folder); !r) return std::move(r).error();
  return listing(chat, *key);
}

// The folder's id is made here, not by the caller, who learns it from the returned list. The name
// is not compared with those of other folders at this level.
Result<OrderedJson> create_folder(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                  std::string_view provider, std::string_view name) {
  auto key = open_thread(store, shared, chat, companion_id, provider);
  if (!key) return std::move(key).error();
  auto normal = normalize_conversation_name(name, kFolderNameChars, "A folder name needs 1–40 characters.");
  if (!normal) return std::move(normal).error();
  if (auto r = chat.store.create_folder(*key, random_hex(16), *normal); !r) return std::move(r).error();
  return listing(chat, *key);
}

// Applies the same limit and refusal as `create_folder`; keep the two alike, or a rename could
// give a name that creation would refuse.
Result<OrderedJson> rename_folder(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                  std::string_view provider, std::string_view folder_id, std::string_view name) {
  auto key = open_thread(store, shared, chat, companion_id, provider);
  if (!key) return std::move(key).error();
  auto normal = normalize_conversation_name(name, kFolderNameChars, "A folder name needs 1–40 characters.");
  if (!normal) return std::move(normal).error();
  if (auto r = chat.store.rename_folder(*key, folder_id, *normal); !r) return std::move(r).error();
  return listing(chat, *key);
}

Result<OrderedJson> delete_folder(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                  std::string_view provider, std::string_view folder_id) {
  auto key = open_thread(store, shared, chat, companion_id, provider);
  if (!key) return std::move(key).error();
  if (auto r = chat.store.delete_folder(*key, folder_id); !r) return std::move(r).error();
  return listing(chat, *key);
}

// Resolves the key directly instead of through `open_thread`, so the check for an open store is
// not made here.
Result<void> react_to_message(std::string_view window, ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat,
                              std::string_view companion_id, std::string_view provider,
                              std::string_view conversation_id, std::string_view message_id,
                              std::optional<std::string> reaction) {
  // Compared before any lookup, so a call from another window ends without touching settings or
  // the store.
  if (window != "island" && window != "workspace") return fail("Only chat windows can react to messages.");
  auto key = resolve_goal_conversation(store, shared, companion_id, provider);
  if (!key) return std::move(key).error();
  if (auto r = set_message_metadata(chat, *key, conversation_id, message_id, "quonvelli_reaction", std::move(reaction));
      !r)
    return r;
  // Reached only after the metadata was written; this event, not the return value, is what tells
  // listeners to refresh.
  emit_conversations_changed(events, companion_id, provider);
  return ok();
}

// In each registration the listed names line up, in order, with the trailing parameters of the
// handler; the parameters ahead of them are services, not arguments of the call. Adding or moving
// a name means changing the handler's parameters to match.
void register_conversation_commands(ipc::CommandRegistry& r) {
  // Shared form of the guarded commands that need a session id. `command` is captured by value
  // because the handler outlives this function.
  auto live = [&r](const char* name, ConversationCommand command) {
    r.sync(name, {"companionId", "provider", "sessionId"},
           [command](const ipc::Caller& caller, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ChatAbort& abort,
                     std::string companion_id, std::string provider, std::string session_id) {
             return change_live_conversation(caller.events(), store, shared, chat, abort, command, companion_id, provider,
                                             session_id, caller.state().find<ConversationHooks>());
           });
  };
  r.sync("chat_conversations", {"companionId", "provider"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider) -> Result<OrderedJson> {
           auto key = open_thread(store, shared, chat, companion_id, provider);
           if (!key) return std::move(key).error();
           return listing(chat, *key);
         });
  // Registered apart from `live` because there is no session id yet. No hooks are passed, and none
  // would run: they act only on a select or a delete that has an id.
  r.sync("chat_conversation_new", {"companionId", "provider"},
         [](ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ChatAbort& abort, std::string companion_id,
            std::string provider) {
           return change_live_conversation(events, store, shared, chat, abort, ConversationCommand::create, companion_id, provider,
                              std::nullopt);
         });
  live("chat_conversation_select", ConversationCommand::select);
  live("chat_conversation_archive", ConversationCommand::archive);
  live("chat_conversation_delete", ConversationCommand::remove);
  r.sync("chat_conversation_rename", {"companionId", "provider", "sessionId", "title"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider,
            std::string session_id, std::string title) {
           return rename_conversation(store, shared, chat, companion_id, provider, session_id, title);
         });
  // `folder` is the one optional argument here, so a move can come without a folder.
  r.sync("chat_conversation_move", {"companionId", "provider", "sessionId", "folder"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider,
            std::string session_id, std::optional<std::string> folder) {
           return move_conversation(store, shared, chat, companion_id, provider, session_id, folder);
         });
  r.sync("chat_folder_create", {"companionId", "provider", "name"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider, std::string name) {
           return create_folder(store, shared, chat, companion_id, provider, name);
         });
  r.sync("chat_folder_rename", {"companionId", "provider", "folderId", "name"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider,
            std::string folder_id, std::string name) {
           return rename_folder(store, shared, chat, companion_id, provider, folder_id, name);
         });
  r.sync("chat_folder_delete", {"companionId", "provider", "folderId"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider,
            std::string folder_id) { return delete_folder(store, shared, chat, companion_id, provider, folder_id); });
  // The window label comes from the caller object, not from the arguments, so a request cannot
  // name its own window. Success has no value to return and is answered with JSON null.
  r.sync("chat_react", {"companionId", "provider", "sessionId", "messageId", "reaction"},
         [](const ipc::Caller& caller, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id,
            std::string provider, std::string session_id, std::string message_id,
            std::optional<std::string> reaction) -> Result<OrderedJson> {
           auto r = react_to_message(caller.label(), caller.events(), store, shared, chat, companion_id, provider, session_id,
                                     message_id, std::move(reaction));
           if (!r) return std::move(r).error();
           return OrderedJson(nullptr);
         });
}

}  // namespace qv::chat
