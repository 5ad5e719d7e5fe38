/*
 * Joins the chat store's rows with what the chat engine keeps in memory for a thread: its history,
 * its provider session and its summary. A history is filled from the store on the thread's first
 * use or by the load at start, and later reads come from the map. When a new conversation starts,
 * the store changes first and the in-memory entries are reset after it. Readers for a turn first
 * check which conversation the turn holds, since another one may be on screen by then. The
 * functions here hold one map's mutex at a time.
 */
#include <utility>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/core/log.h"
#include "app/core/mutex.h"

namespace qv::chat {

Result<std::optional<std::string>> current_conversation_id(Chat& chat, std::string_view thread_key) {
  return chat.store.active_conversation(thread_key);
}

Result<ConversationList> conversation_list(Chat& chat, std::string_view thread_key) {
  return chat.store.conversation_list(thread_key);
}

// The listing's active id is the thread's active row; reading only that row spares the
// listing's reading of every live message.
Result<std::string> active_conversation_id(Chat& chat, std::string_view thread_key) {
  auto id = chat.store.active_conversation(thread_key);
  if (!id) return std::move(id).error();
  return std::move(*id).value_or(std::string());
}

// A failed read and a thread without an active row are kept apart: the error is returned as it is,
// and only the empty id starts a conversation.
Result<std::string> ensure_thread_conversation(Chat& chat, std::string_view thread_key) {
  auto id = active_conversation_id(chat, thread_key);
  if (!id) return id;
  if (!id->empty()) return id;
  auto list = new_conversation_for_thread(chat, thread_key);
  if (!list) return std::move(list).error();
  return std::move(list->active_id);
}

OrderedJson conversation_list_json(const ConversationList& list) {
  OrderedJson sessions = OrderedJson::array();
  for (const auto& s : list.sessions) {
    OrderedJson item;
    item["id"] = s.id;
    item["title"] = s.title;
    item["updatedAt"] = s.updated_at;
    item["archived"] = s.archived;
    item["active"] = s.active;
    // The key is set for every session, so the front end finds it even when there is no value.
    item["preview"] = json_or_null(s.preview);
    item["folder"] = json_or_null(s.folder);
    sessions.push_back(std::move(item));
  }
  OrderedJson folders = OrderedJson::array();
  for (const auto& f : list.folders) folders.push_back(OrderedJson{{"id", f.id}, {"name", f.name}});
  OrderedJson out;
  out["activeId"] = list.active_id;
  out["sessions"] = std::move(sessions);
  out["folders"] = std::move(folders);
  return out;
}

// The caller holds `histories_mutex` and uses the reference only while it does: it points into the
// map, where another thread may replace or erase the entry.
ThreadHistory& thread_history_locked(Chat& chat, std::string_view thread_key) NO_THREAD_SAFETY_ANALYSIS {
  auto it = chat.histories.find(std::string(thread_key));
  // An empty history counts as loaded too, so the store is not asked again.
  if (it != chat.histories.end()) return it->second;
  // Map first, then the store: the lock order of the chat engine.
  std::vector<StoredMessage> live;
  // A failed read is logged only when the store is open. Either way an empty history is cached.
  if (auto stored = chat.store.live_messages(thread_key))
    live = std::move(*stored);
  else if (chat.store.is_open())
    log_line("ui  the history of {} could not be read: {}", thread_key, stored.error().message);
  return chat.histories.emplace(std::string(thread_key), ThreadHistory(std::move(live))).first->second;
}

void load_stored_histories(Chat& chat) {
  auto threads = chat.store.use([](Db& db) { return memory::load_all_live_messages(db); });
  if (!threads) {
    if (chat.store.is_open()) log_line("ui  the stored history could not be read: {}", threads.error().message);
    return;
  }
  for (auto& [key, messages] : *threads) {
    // Taken anew for each thread, so other users of the histories get in between two inserts.
    qv::MutexLock lock(chat.histories_mutex);
    // `emplace` leaves an existing entry alone, so a thread used since the rows were read keeps
    // its newer history.
    chat.histories.emplace(std::move(key), ThreadHistory(std::move(messages)));
  }
}

void push_thread_message(Chat& chat, std::string_view thread_key, StoredMessage message) {
  qv::MutexLock lock(chat.histories_mutex);
  // On a thread not used yet, the live rows are loaded first and the message goes behind them.
  thread_history_locked(chat, thread_key).push_back(std::move(message));
}

std::vector<StoredMessage> cached_thread_messages(Chat& chat, std::string_view thread_key) {
  qv::MutexLock lock(chat.histories_mutex);
  return thread_history_locked(chat, thread_key).messages();
}

void read_cached_thread_messages(Chat& chat, std::string_view thread_key,
                                 const std::function<void(const ThreadHistory&)>& read) {
  qv::MutexLock lock(chat.histories_mutex);
  read(thread_history_locked(chat, thread_key));
}

namespace {

// The messages of the conversation a running turn holds while another one is on screen;
// none when the turn's conversation is the live one (or no turn holds one). `failed` is set
// when they could not be read.
std::optional<std::vector<StoredMessage>> held_elsewhere(Chat& chat, std::string_view thread_key, bool& failed) {
  // Copied out so that the lock is released before the store is asked.
  std::optional<std::string> held;
  {
    qv::MutexLock lock(chat.turn_sessions_mutex);
    auto it = chat.turn_sessions.find(std::string(thread_key));
    if (it != chat.turn_sessions.end()) held = it->second;
  }
  if (!held || !chat.store.is_open()) return std::nullopt;
  auto elsewhere = chat.store.inactive_conversation_messages(thread_key, *held);
  if (!elsewhere) {
    // Told apart from a plain none: the callers would otherwise fall back to the live history,
    // which may belong to another conversation.
    failed = true;
    return std::nullopt;
  }
  return std::move(*elsewhere);
}

}  // namespace

std::optional<std::vector<StoredMessage>> load_thread_messages(Chat& chat, std::string_view thread_key) {
  bool failed = false;
  if (auto elsewhere = held_elsewhere(chat, thread_key, failed)) return elsewhere;
  if (failed) return std::nullopt;
  qv::MutexLock lock(chat.histories_mutex);
  auto& history = thread_history_locked(chat, thread_key);
  if (history.empty()) return std::nullopt;
  return history.messages();
}

bool read_thread_messages(Chat& chat, std::string_view thread_key,
                          const std::function<void(const ThreadHistory&)>& read) {
  bool failed = false;
  if (auto elsewhere = held_elsewhere(chat, thread_key, failed)) {
    // A temporary history read without any lock held; `read` runs even when the held conversation
    // has no messages.
    read(ThreadHistory(std::move(*elsewhere)));
    return true;
  }
  if (failed) return false;
  qv::MutexLock lock(chat.histories_mutex);
  const auto& history = thread_history_locked(chat, thread_key);
  if (history.empty()) return false;
  read(history);
  return true;
}

Result<ConversationActionResult> conversation_action(Chat& chat, std::string_view thread_key,
                                                     std::optional<std::string> select,
                                                     std::optional<std::string> archive,
                                                     std::optional<std::string> remove) {
  // Only the store changes here; the cached history, session and summary stay until
  // `forget_cached_thread` resets them.
  return chat.store.conversation_action(thread_key, std::move(select), std::move(archive), std::move(remove));
}

Result<ConversationList> new_conversation_for_thread(Chat& chat, std::string_view thread_key) {
  // On failure memory is left untouched and still matches the conversation that stays active.
  if (auto r = chat.store.start_new_conversation(thread_key); !r) return std::move(r).error();
  forget_cached_thread(chat, thread_key, {});
  return conversation_list(chat, thread_key);
}

void forget_cached_thread(Chat& chat, std::string_view thread_key, std::vector<StoredMessage> live) {
  const std::string key(thread_key);
  {
    qv::MutexLock lock(chat.histories_mutex);
    // `live` becomes the cached history as given, with no further read of the store, so it must
    // hold the messages of the conversation that is active now.
    chat.histories[key] = std::move(live);
  }
  {
    qv::MutexLock lock(chat.api_sessions_mutex);
    chat.api_sessions.erase(key);
  }
  qv::MutexLock lock(chat.summaries_mutex);
  chat.summaries.erase(key);
}

void delete_provider_conversations(Chat& chat, std::string_view thread_key) {
  const std::string key(thread_key);
  {
    qv::MutexLock lock(chat.histories_mutex);
    // Erased rather than emptied, so a later use of the thread reads the store again.
    chat.histories.erase(key);
  }
  {
    qv::MutexLock lock(chat.api_sessions_mutex);
    chat.api_sessions.erase(key);
  }
  {
    qv::MutexLock lock(chat.summaries_mutex);
    chat.summaries.erase(key);
  }
  chat.store.delete_thread(key);
}

namespace {

template <class Map>
void erase_prefixed(Map& map, const std::string& prefix) {
  std::erase_if(map, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace

void purge_companion_chats(Chat& chat, std::string_view companion_id) {
  // The colon keeps ids with a common beginning apart: "ann:" matches "ann:conversation" but not
  // "anna:conversation".
  const std::string prefix = std::string(companion_id) + ":";
  {
    qv::MutexLock lock(chat.histories_mutex);
    erase_prefixed(chat.histories, prefix);
  }
  {
    qv::MutexLock lock(chat.api_sessions_mutex);
    erase_prefixed(chat.api_sessions, prefix);
  }
  {
    qv::MutexLock lock(chat.summaries_mutex);
    erase_prefixed(chat.summaries, prefix);
  }
  chat.store.purge_companion(companion_id);
}

}  // namespace qv::chat
