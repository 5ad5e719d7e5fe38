#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::chat {

namespace {

// Splits at runs of Unicode white space and joins the pieces with one space.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string piece;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!piece.empty()) {
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
      }
      continue;
    }
    piece.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (!piece.empty()) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

constexpr std::string_view kConversationSuffix = ":conversation";

// Interactive blocks of a reply have no plain-text reader in this build; their text is
// shown as written.
std::string openui_to_plain_text(std::string_view text) { return std::string(text); }

Result<std::optional<std::string>> single_text(Db& db, std::string_view sql, std::string_view arg) {
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  (*st)->bind(1, arg);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*st)->text(0));
}

Result<std::vector<OrderedJson>> saved_array(Db& db, std::string_view conversation_id) {
  auto text = single_text(db, "SELECT messages FROM conversations WHERE id=?1", conversation_id);
  if (!text) return std::move(text).error();
  if (!*text) return fail("Conversation no longer exists.");
  return parse_stored_message(**text);
}

std::string compact_array(const std::vector<OrderedJson>& messages) {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : messages) list.push_back(m);
  return dump_json(list);
}

}  // namespace

Result<std::vector<OrderedJson>> load_live_messages(Db& db, std::string_view thread_key) {
  auto st = db.prepare("SELECT seq, message FROM messages WHERE provider=?1 ORDER BY seq");
  if (!st) return std::move(st).error();
  st->bind(1, thread_key);
  std::vector<OrderedJson> messages;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const std::int64_t seq = st->int64(0);
    std::string text = st->is_null(1) ? std::string() : st->text(1);
    auto parsed = is_valid_utf8(text) ? parse_ordered_json(text, "a stored chat message")
                                      : Result<OrderedJson>(fail("A stored chat message is not valid UTF-8."));
    if (!parsed) {
      // One damaged row must not make the whole thread unreadable.
      log_line("ui  skipped a stored message of {} (seq {}) that does not read: {}", thread_key, seq,
               parsed.error().message);
      continue;
    }
    messages.push_back(std::move(*parsed));
  }
  return messages;
}

Result<std::vector<OrderedJson>> parse_stored_message(std::string_view text) {
  auto parsed = parse_ordered_json(text, "a stored conversation");
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return fail("A stored conversation is not a list of messages.");
  std::vector<OrderedJson> messages;
  messages.reserve(parsed->size());
  for (auto& m : *parsed) messages.push_back(std::move(m));
  return messages;
}

std::optional<std::string> conversation_title_from_message(const OrderedJson& message) {
  if (!message.is_object()) return std::nullopt;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "user")
    return std::nullopt;
  auto content = message.find("content");
  if (content == message.end()) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    if (content->empty()) return std::nullopt;
    const OrderedJson& last = content->back();
    if (!last.is_object()) return std::nullopt;
    auto part_text = last.find("text");
    if (part_text == last.end() || !part_text->is_string()) return std::nullopt;
    text = part_text->get<std::string>();
  } else {
    return std::nullopt;
  }
  std::string collapsed = collapse_whitespace(text);
  if (collapsed.empty()) return std::nullopt;
  return cut_chars(collapsed, 60);
}

Result<std::string> create_conversation(Db& db, std::string_view thread_key) {
  // A failing read of the active row counts as no row: a conversation is then created.
  if (auto st = db.prepare("SELECT session_id FROM conversation_active WHERE provider=?1")) {
    st->bind(1, thread_key);
    if (auto row = st->step(); row && *row) return st->text(0);
  }

  auto live = load_live_messages(db, thread_key);
  if (!live) return std::move(live).error();
  std::string title = "New conversation";
  for (const auto& message : *live) {
    if (auto t = conversation_title_from_message(message)) {
      title = std::move(*t);
      break;
    }
  }
  std::string id = random_hex(16);
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  if (auto r = db.run(
          "INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,api_session_id,messages) VALUES "
          "(?1,?2,?3,?4,?4,0,(SELECT session_id FROM chat_sessions WHERE provider=?2),'[]')",
          id, thread_key, title, now);
      !r)
    return std::move(r).error();
  if (auto r = db.run("INSERT INTO conversation_active(provider,session_id) VALUES (?1,?2)", thread_key, id); !r)
    return std::move(r).error();
  return id;
}

Result<std::optional<std::string>> read_active_conversation(Db& db, std::string_view thread_key) {
  return single_text(db, "SELECT session_id FROM conversation_active WHERE provider=?1", thread_key);
}

Result<std::optional<std::string>> current_conversation_locked(Chat& chat, std::string_view thread_key) {
  std::lock_guard lock(chat.store_mutex);
  if (!chat.store) return fail(std::string(kChatStorageUnavailable));
  return read_active_conversation(*chat.store, thread_key);
}

Result<std::optional<std::string>> current_conversation_id(Chat& chat, std::string_view thread_key) {
  return current_conversation_locked(chat, thread_key);
}

std::optional<std::string> conversation_preview(const std::vector<StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const StoredMessage& m = *it;
    if (!m.is_object() || meta_flag(m, "quonvelli_goal_internal")) continue;
    auto role = meta_text(m, "role");
    if (!role || (*role != "assistant" && *role != "user")) continue;
    auto content = m.find("content");
    if (content == m.end()) continue;
    std::string text;
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      if (content->empty()) continue;
      const bool tool_part = std::any_of(content->begin(), content->end(), [](const OrderedJson& part) {
        if (!part.is_object()) return false;
        auto type = part.find("type");
        return type != part.end() && (*type == "tool_use" || *type == "tool_result");
      });
      if (tool_part) continue;
      const OrderedJson& last = content->back();
      auto last_text = last.is_object() ? last.find("text") : last.end();
      if (!last.is_object() || last_text == last.end() || !last_text->is_string()) continue;
      text = last_text->get<std::string>();
    } else {
      continue;
    }
    return cut_chars(collapse_whitespace(lossy_utf8(openui_to_plain_text(text))), 90);
  }
  return std::nullopt;
}

Result<ConversationList> query_conversation_list(Db& db, std::string_view thread_key) {
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  ConversationList list;
  list.active_id = active->value_or("");

  auto st = db.prepare(
      "SELECT id,title,updated_at,archived,folder FROM conversations WHERE provider=?1 ORDER BY archived "
      "ASC,(id=?2) DESC,updated_at DESC");
  if (!st) return std::move(st).error();
  st->bind_all(thread_key, list.active_id);
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ConversationSession session;
    session.id = st->text(0);
    session.title = st->text(1);
    session.updated_at = st->int64(2);
    session.archived = st->int64(3) != 0;
    session.active = session.id == list.active_id;
    session.folder = st->opt_text(4);
    list.sessions.push_back(std::move(session));
  }

  if (thread_key.ends_with(kConversationSuffix)) {
    auto live = load_live_messages(db, thread_key);
    if (!live) return std::move(live).error();
    for (auto& session : list.sessions) {
      if (!session.active) continue;
      session.preview = conversation_preview(*live);
      break;
    }
  }

  auto folders = db.prepare("SELECT id,name FROM conversation_folders WHERE provider=?1 ORDER BY position,name");
  if (!folders) return std::move(folders).error();
  folders->bind(1, thread_key);
  for (;;) {
    auto row = folders->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    list.folders.push_back({folders->text(0), folders->text(1)});
  }
  return list;
}

Result<ConversationList> conversation_list(Chat& chat, std::string_view thread_key) {
  std::lock_guard lock(chat.store_mutex);
  if (!chat.store) return fail(std::string(kChatStorageUnavailable));
  return query_conversation_list(*chat.store, thread_key);
}

Result<std::string> active_conversation_id(Chat& chat, std::string_view thread_key) {
  auto list = conversation_list(chat, thread_key);
  if (!list) return std::move(list).error();
  return std::move(list->active_id);
}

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
    item["preview"] = s.preview ? OrderedJson(*s.preview) : OrderedJson(nullptr);
    item["folder"] = s.folder ? OrderedJson(*s.folder) : OrderedJson(nullptr);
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

void push_thread_message(Chat& chat, std::string_view thread_key, StoredMessage message) {
  std::lock_guard lock(chat.histories_mutex);
  chat.histories[std::string(thread_key)].push_back(std::move(message));
}

std::vector<StoredMessage> cached_thread_messages(Chat& chat, std::string_view thread_key) {
  std::lock_guard lock(chat.histories_mutex);
  auto it = chat.histories.find(std::string(thread_key));
  if (it == chat.histories.end()) return {};
  return it->second;
}

Result<std::vector<StoredMessage>> read_thread_messages(Db& db, std::string_view thread_key,
                                                        std::string_view conversation_id) {
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  if (*active && **active == conversation_id) return load_live_messages(db, thread_key);
  auto owner = single_text(db, "SELECT provider FROM conversations WHERE id=?1", conversation_id);
  if (!owner) return std::move(owner).error();
  if (!*owner) return fail("Conversation no longer exists.");
  if (**owner != thread_key) return fail("Conversation belongs to another companion or provider.");
  return saved_array(db, conversation_id);
}

std::optional<std::vector<StoredMessage>> load_thread_messages(Chat& chat, std::string_view thread_key) {
  std::optional<std::string> held;
  {
    std::lock_guard lock(chat.turn_sessions_mutex);
    auto it = chat.turn_sessions.find(std::string(thread_key));
    if (it != chat.turn_sessions.end()) held = it->second;
  }
  if (held) {
    auto current = current_conversation_locked(chat, thread_key);
    const bool on_screen = current && *current && **current == *held;
    if (!on_screen) {
      std::lock_guard lock(chat.store_mutex);
      if (chat.store) {
        auto messages = read_thread_messages(*chat.store, thread_key, *held);
        if (!messages) return std::nullopt;
        return std::move(*messages);
      }
    }
  }
  std::lock_guard lock(chat.histories_mutex);
  auto it = chat.histories.find(std::string(thread_key));
  if (it == chat.histories.end()) return std::nullopt;
  return it->second;
}

namespace {

Result<void> check_owner(Db& db, std::string_view thread_key, std::string_view id) {
  auto owner = single_text(db, "SELECT provider FROM conversations WHERE id=?1", id);
  if (!owner || !*owner) return fail("Conversation not found.");
  if (**owner != thread_key) return fail("Conversation belongs to another companion or provider.");
  return ok();
}

Result<std::vector<OrderedJson>> activate(Db& db, std::string_view thread_key, std::string_view id) {
  if (auto r = db.run("INSERT OR REPLACE INTO conversation_active(provider,session_id) VALUES (?1,?2)", thread_key, id);
      !r)
    return std::move(r).error();
  auto text = single_text(db, "SELECT messages FROM conversations WHERE id=?1", id);
  if (!text) return std::move(text).error();
  auto parsed = parse_ordered_json(text->value_or(""), "a saved conversation");
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return fail("A saved conversation is not a list of messages.");
  auto insert = db.prepare("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)");
  if (!insert) return std::move(insert).error();
  std::vector<OrderedJson> live;
  std::int64_t seq = 0;
  for (auto& m : *parsed) {
    insert->reset();
    insert->bind_all(thread_key, ++seq, dump_json(m));
    if (auto r = insert->run(); !r) return std::move(r).error();
    live.push_back(std::move(m));
  }
  return live;
}

Result<ConversationActionResult> action_steps(Db& db, std::string_view key, const std::optional<std::string>& active,
                                              const std::optional<std::string>& select,
                                              const std::optional<std::string>& archive,
                                              const std::optional<std::string>& remove, bool& active_changed) {
  if (select)
    if (auto r = check_owner(db, key, *select); !r) return std::move(r).error();
  if (archive) {
    if (auto r = check_owner(db, key, *archive); !r) return std::move(r).error();
  } else if (remove) {
    if (auto r = check_owner(db, key, *remove); !r) return std::move(r).error();
  }
  if (select && ((archive && *archive == *select) || (remove && *remove == *select)))
    return fail("Cannot select a removed conversation.");

  const bool is_new = !select && !archive && !remove;
  bool leave = false;
  if (active) {
    leave = is_new || (select && *select != *active) || (archive && *archive == *active) ||
            (!archive && remove && *remove == *active);
  } else {
    leave = true;  // nothing to save; the live rows are only cleared
  }
  if (leave) {
    if (active) {
      auto live = load_live_messages(db, key);
      if (!live) return std::move(live).error();
      if (auto r = db.run("UPDATE conversations SET messages=?2 WHERE id=?1", *active, compact_array(*live)); !r)
        return std::move(r).error();
    }
    if (auto r = db.run("DELETE FROM messages WHERE provider=?1", key); !r) return std::move(r).error();
  }
  if (archive)
    if (auto r = db.run("UPDATE conversations SET archived=1 WHERE id=?1", *archive); !r) return std::move(r).error();
  if (!archive && remove) {
    if (auto r = db.run("DELETE FROM conversations WHERE id=?1", *remove); !r) return std::move(r).error();
    if (auto r = db.run("DELETE FROM memory_excerpts WHERE conversation_id=?1", *remove); !r)
      return std::move(r).error();
  }
  if (select) {
    if (auto r = db.run("UPDATE conversations SET archived=0 WHERE id=?1", *select); !r) return std::move(r).error();
    if (leave) {
      active_changed = true;
      auto live = activate(db, key, *select);
      if (!live) return std::move(live).error();
      return ConversationActionResult{*select, std::move(*live)};
    }
    return ConversationActionResult{active.value_or(""), {}};
  }
  if (is_new || (archive && leave)) {
    std::string id = random_hex(16);
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    if (auto r = db.run(
            "INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
            "(?1,?2,'New conversation',?3,?3,0,'[]')",
            id, key, now);
        !r)
      return std::move(r).error();
    active_changed = true;
    auto live = activate(db, key, id);
    if (!live) return std::move(live).error();
    return ConversationActionResult{id, std::move(*live)};
  }
  if (!archive && remove && leave) {
    if (auto r = db.run("DELETE FROM conversation_active WHERE provider=?1", key); !r) return std::move(r).error();
    active_changed = true;
    return ConversationActionResult{"", {}};
  }
  return ConversationActionResult{active.value_or(""), {}};
}

}  // namespace

Result<ConversationActionResult> conversation_action(Chat& chat, std::string_view thread_key,
                                                     std::optional<std::string> select,
                                                     std::optional<std::string> archive,
                                                     std::optional<std::string> remove) {
  std::lock_guard lock(chat.store_mutex);
  if (!chat.store) return fail(std::string(kChatStorageUnavailable));
  Db& db = *chat.store;
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  bool active_changed = false;
  auto result = action_steps(db, thread_key, *active, select, archive, remove, active_changed);
  if (!result) return result;  // the transaction rolls back
  if (auto r = tx->commit(); !r) return std::move(r).error();
  if (!active_changed) {
    auto live = load_live_messages(db, thread_key);
    if (!live) return std::move(live).error();
    result->live = std::move(*live);
  }
  return result;
}

Result<ConversationList> new_conversation_for_thread(Chat& chat, std::string_view thread_key) {
  bool empty = false;
  {
    std::lock_guard lock(chat.store_mutex);
    if (!chat.store) return fail(std::string(kChatStorageUnavailable));
    auto id = create_conversation(*chat.store, thread_key);
    if (!id) return std::move(id).error();
    auto live = load_live_messages(*chat.store, thread_key);
    if (!live) return std::move(live).error();
    empty = live->empty();
  }
  if (!empty) {
    auto action = conversation_action(chat, thread_key, std::nullopt, std::nullopt, std::nullopt);
    if (!action) return std::move(action).error();
  }
  forget_cached_thread(chat, thread_key, {});
  return conversation_list(chat, thread_key);
}

void forget_cached_thread(Chat& chat, std::string_view thread_key, std::vector<StoredMessage> live) {
  const std::string key(thread_key);
  {
    std::lock_guard lock(chat.histories_mutex);
    chat.histories[key] = std::move(live);
  }
  {
    std::lock_guard lock(chat.api_sessions_mutex);
    chat.api_sessions.erase(key);
  }
  std::lock_guard lock(chat.summaries_mutex);
  chat.summaries.erase(key);
}

void delete_provider_conversations(Chat& chat, std::string_view thread_key) {
  const std::string key(thread_key);
  {
    std::lock_guard lock(chat.histories_mutex);
    chat.histories.erase(key);
  }
  {
    std::lock_guard lock(chat.api_sessions_mutex);
    chat.api_sessions.erase(key);
  }
  {
    std::lock_guard lock(chat.summaries_mutex);
    chat.summaries.erase(key);
  }
  std::lock_guard lock(chat.store_mutex);
  if (!chat.store) return;
  for (std::string_view sql :
       {"DELETE FROM messages WHERE provider=?1", "DELETE FROM chat_sessions WHERE provider=?1",
        "DELETE FROM conversations WHERE provider=?1", "DELETE FROM conversation_folders WHERE provider=?1",
        "DELETE FROM conversation_active WHERE provider=?1", "DELETE FROM memory_excerpts WHERE provider=?1"})
    if (auto r = chat.store->run(sql, key); !r) log_line("ui  chat {} not fully cleared: {}", key, r.error().message);
}

std::string companion_thread_pattern(std::string_view companion_id) {
  std::string pattern;
  pattern.reserve(companion_id.size() + 2);
  for (char c : companion_id) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += ":%";
  return pattern;
}

namespace {

template <class Map>
void erase_prefixed(std::mutex& mu, Map& map, const std::string& prefix) {
  std::lock_guard lock(mu);
  std::erase_if(map, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace

void purge_companion_chats(Chat& chat, std::string_view companion_id) {
  const std::string prefix = std::string(companion_id) + ":";
  erase_prefixed(chat.histories_mutex, chat.histories, prefix);
  erase_prefixed(chat.api_sessions_mutex, chat.api_sessions, prefix);
  erase_prefixed(chat.summaries_mutex, chat.summaries, prefix);

  const std::string pattern = companion_thread_pattern(companion_id);
  for (std::string_view sql :
       {"DELETE FROM messages WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM chat_sessions WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM conversations WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM conversation_folders WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM conversation_active WHERE provider LIKE ?1 ESCAPE '\\'"}) {
    std::lock_guard lock(chat.store_mutex);
    if (!chat.store) return;
    if (auto r = chat.store->run(sql, pattern); !r)
      log_line("ui  chats of {} not fully removed: {}", companion_id, r.error().message);
  }
  for (std::string_view sql :
       {"DELETE FROM memory_facts WHERE companion_id=?1", "DELETE FROM memory_excerpts WHERE companion_id=?1"}) {
    std::lock_guard lock(chat.store_mutex);
    if (!chat.store) return;
    if (auto r = chat.store->run(sql, companion_id); !r)
      log_line("ui  memory of {} not fully removed: {}", companion_id, r.error().message);
  }
}

}  // namespace qv::chat
