#include "app/chat/append.h"

#include <mutex>
#include <utility>

#include "app/chat/conversations.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/sqlite.h"

namespace qv::chat {

namespace {

std::optional<std::string> newest_request_id(const std::vector<StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (auto id = meta_text(*it, "quonvelli_request_id")) return id;
  return std::nullopt;
}

std::optional<std::string> held_conversation(Chat& chat, std::string_view thread_key) {
  std::lock_guard lock(chat.turn_sessions_mutex);
  auto it = chat.turn_sessions.find(std::string(thread_key));
  if (it == chat.turn_sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> task_id_of(const StoredMessage& message) {
  if (!message.is_object()) return std::nullopt;
  auto task = message.find("quonvelli_background_task");
  if (task == message.end()) return std::nullopt;
  return meta_text(*task, "id");
}

bool is_result_of_task(const StoredMessage& message) {
  if (!message.is_object()) return false;
  auto task = message.find("quonvelli_background_task");
  return task != message.end() && meta_flag(*task, "result");
}

void log_lost(std::string_view thread_key, const StoredMessage& message, std::string_view why) {
  log_line("ui  message {} of {} was not stored: {}", meta_text(message, "quonvelli_message_id").value_or("?"),
           thread_key, why);
}

}  // namespace

Result<std::int64_t> next_message_seq(Db& db, std::string_view thread_key) {
  auto st = db.cached("SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE provider = ?1");
  if (!st) return std::move(st).error();
  (*st)->bind(1, thread_key);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return fail("The next message number could not be read.");
  return (*st)->int64(0);
}

bool background_result_already_stored(const std::optional<std::string>& task_id, bool is_result,
                                      const std::vector<StoredMessage>& messages) {
  if (!task_id || !is_result) return false;
  for (const auto& m : messages)
    if (is_result_of_task(m) && task_id_of(m) == task_id) return true;
  return false;
}

StoredMessage stamp_message_metadata(Chat& chat, std::string_view thread_key, StoredMessage message,
                                     bool with_request_id) {
  if (!message.is_object()) message = StoredMessage::object();
  const std::string own_id = random_hex(16);
  message["quonvelli_message_id"] = own_id;
  if (!message.contains("quonvelli_at")) message["quonvelli_at"] = now_unix_ms();
  if (!with_request_id) return message;

  std::optional<std::string> request_id;
  if (is_genuine_user_message(message)) {
    request_id = own_id;
  } else {
    if (auto held = held_conversation(chat, thread_key)) {
      std::lock_guard lock(chat.store_mutex);
      if (chat.store) {
        // While the turn's conversation is the active one, its live rows are the in-memory
        // history read below; parsing them again would cost every append of a long thread.
        auto active = read_active_conversation(*chat.store, thread_key);
        const bool on_screen = active && *active && **active == *held;
        if (!on_screen)
          if (auto stored = read_thread_messages(*chat.store, thread_key, *held)) request_id = newest_request_id(*stored);
      }
    }
    if (!request_id) {
      std::lock_guard lock(chat.histories_mutex);
      auto it = chat.histories.find(std::string(thread_key));
      if (it != chat.histories.end()) request_id = newest_request_id(it->second);
    }
    if (!request_id) request_id = own_id;
  }
  message["quonvelli_request_id"] = *request_id;
  return message;
}

Result<bool> store_background_task_result(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                          const StoredMessage& message) {
  std::lock_guard lock(chat.store_mutex);
  if (!chat.store) return fail(std::string(kChatStorageUnavailable));
  Db& db = *chat.store;
  // The message and its conversation's time are one commit (and one sync).
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).error();

  auto owner = db.prepare("SELECT provider FROM conversations WHERE id=?1");
  if (!owner) return fail("Conversation no longer exists.");
  owner->bind(1, conversation_id);
  auto row = owner->step();
  if (!row || !*row) return fail("Conversation no longer exists.");
  if (owner->text(0) != thread_key) return fail("Conversation belongs to another companion or provider.");

  const auto task_id = task_id_of(message);
  const bool is_result = is_result_of_task(message);

  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();

  if (*active && **active == conversation_id) {
    auto live = load_live_messages(db, thread_key);
    if (!live) return std::move(live).error();
    if (background_result_already_stored(task_id, is_result, *live)) return false;
    auto seq = next_message_seq(db, thread_key);
    if (!seq) return std::move(seq).error();
    if (auto r = db.run("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)", thread_key, *seq,
                        dump_json(message));
        !r)
      return std::move(r).error();
  } else {
    auto text = db.prepare("SELECT messages FROM conversations WHERE id=?1");
    if (!text) return std::move(text).error();
    text->bind(1, conversation_id);
    auto found = text->step();
    if (!found) return std::move(found).error();
    if (!*found) return fail("Conversation no longer exists.");
    auto saved = parse_stored_message(text->text(0));
    if (!saved) return std::move(saved).error();
    if (background_result_already_stored(task_id, is_result, *saved)) return false;
    OrderedJson list = OrderedJson::array();
    for (auto& m : *saved) list.push_back(std::move(m));
    list.push_back(message);
    if (auto r = db.run("UPDATE conversations SET messages=?2 WHERE id=?1", conversation_id, dump_json(list)); !r)
      return std::move(r).error();
  }
  if (auto r = db.run("UPDATE conversations SET updated_at=?2 WHERE id=?1", conversation_id,
                      static_cast<std::int64_t>(now_unix_ms()));
      !r)
    log_line("ui  conversation {} keeps its old time: {}", conversation_id, r.error().message);
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return true;
}

StoredMessage append_message(Chat& chat, std::string_view thread_key, StoredMessage message) {
  StoredMessage stamped = stamp_message_metadata(chat, thread_key, std::move(message), true);

  bool has_store = false;
  {
    std::lock_guard lock(chat.store_mutex);
    has_store = chat.store.has_value();
  }
  if (has_store) {
    if (auto held = held_conversation(chat, thread_key)) {
      auto current = current_conversation_locked(chat, thread_key);
      if (!current || !*current || **current != *held) {
        // The running turn's conversation is no longer on screen: its message goes there.
        auto stored = store_background_task_result(chat, thread_key, *held, stamped);
        if (!stored) {
          log_line("ui  a running turn could not reach its conversation: {}", stored.error().message);
          log_lost(thread_key, stamped, stored.error().message);
        }
        return stamped;
      }
    }
  }

  push_thread_message(chat, thread_key, stamped);

  std::lock_guard lock(chat.store_mutex);
  if (!chat.store) return stamped;
  Db& db = *chat.store;
  // One commit (and one sync) for the message, its conversation's time and title. Should the
  // transaction not start, each statement commits on its own as before.
  auto tx = Transaction::begin(db);
  if (!tx) log_line("ui  storing a message of {} without a transaction: {}", thread_key, tx.error().message);
  auto conversation = create_conversation(db, thread_key);
  auto seq = next_message_seq(db, thread_key);
  // The in-memory history keeps a message that was not stored until the next start; the log
  // keeps a trace.
  auto inserted = db.run("INSERT INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)", thread_key,
                         seq ? *seq : std::int64_t{1}, dump_json(stamped));
  if (!inserted) log_lost(thread_key, stamped, inserted.error().message);
  if (conversation) {
    if (auto r = db.run("UPDATE conversations SET updated_at=?2 WHERE id=?1", *conversation,
                        static_cast<std::int64_t>(now_unix_ms()));
        !r)
      log_line("ui  conversation {} keeps its old time: {}", *conversation, r.error().message);
    if (auto title = conversation_title_from_message(stamped))
      if (auto r = db.run("UPDATE conversations SET title=?2 WHERE id=?1 AND title='New conversation'", *conversation,
                          *title);
          !r)
        log_line("ui  conversation {} keeps its old title: {}", *conversation, r.error().message);
  }
  if (tx) {
    if (auto r = tx->commit(); !r && inserted) log_lost(thread_key, stamped, r.error().message);
  }
  return stamped;
}

void append_exchange_reply(Chat& chat, std::string_view thread_key, const ExchangeTurn& turn) {
  auto optional_text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson exchange;
  exchange["id"] = turn.exchange_id;
  exchange["step"] = turn.step;
  exchange["speakerId"] = turn.speaker_id;
  exchange["speakerName"] = turn.speaker_name;
  exchange["status"] = turn.status;
  exchange["replyTo"] = optional_text(turn.reply_to);
  exchange["kind"] = turn.kind;
  exchange["evidence"] = optional_text(turn.evidence);
  exchange["unblock"] = optional_text(turn.unblock);
  StoredMessage message;
  message["role"] = "assistant";
  message["content"] = turn.text;
  message["quonvelli_exchange"] = std::move(exchange);
  (void)append_message(chat, thread_key, std::move(message));
}

}  // namespace qv::chat
