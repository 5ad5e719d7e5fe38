/*
 * Reads and writes conversations and their messages at row level, on a Db the caller supplies.
 * Message text goes through parse_message_text, whose MemberRepeats callback drops cards, GIFs and
 * source lists with repeated keys during the parse. A thread's active conversation lives as rows
 * in messages, the others as JSON lists in conversations.messages, and conversation_action_steps
 * moves messages between the two. It saves and deletes the live rows before activate fills in
 * those of the next conversation. Functions here open no transaction, so callers that need several
 * writes to stand or fall together must hold one.
 */
#include <set>
#include <utility>
#include <vector>

#include "app/core/clock.h"
#include "app/core/json_repeats.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/memory/chat_rows.h"

namespace qv::memory {

namespace {

constexpr std::string_view kConversationSuffix = ":conversation";

// Watches a stored message's text (one message, or a conversation's list of them) as it is
// read. The parse keeps only the last of a repeated key, so a repeat is seen only here:
// - an MCP App card (an element of a message's "quonvelli_mcp_apps") that names a member
//   twice, anywhere inside it, does not read as a card and is left out of the message;
// - a GIF ("quonvelli_gif") that gives one of its fields twice does not read, and is left out;
// - a cited source (an element of "quonvelli_sources") that gives one of its fields twice
//   makes the whole list unreadable, and the list is left out.
class MemberRepeats {
 public:
  // Called by the parser for each event. open_ mirrors the nesting: starts push, ends pop, and a
  // key event belongs to the top entry. Returning false at an end event makes the parser discard
  // the value just finished.
  bool operator()(int, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    using Event = OrderedJson::parse_event_t;
    switch (event) {
      case Event::object_start: {
        Kind kind = Kind::plain;
        if (!open_.empty()) {
          const Open& parent = open_.back();
          // The parent's kind and its latest key decide what the new object is, so this must be
          // settled before the push changes the top of the stack.
          if (parent.kind == Kind::card_list) kind = Kind::card;
          else if (parent.kind == Kind::source_list) kind = Kind::source;
          else if (is_message(open_.size() - 1) && parent.key == "quonvelli_gif") kind = Kind::gif;
        }
        open_.push_back({.object = true, .kind = kind});
        if (kind == Kind::card) ++cards_open_;
        break;
      }
      case Event::array_start: {
        Kind kind = Kind::plain;
        if (!open_.empty() && is_message(open_.size() - 1)) {
          if (open_.back().key == "quonvelli_mcp_apps") kind = Kind::card_list;
          else if (open_.back().key == "quonvelli_sources") kind = Kind::source_list;
        }
        open_.push_back({.object = false, .kind = kind});
        break;
      }
      case Event::key: noted(parsed.get<std::string>()); break;
      case Event::object_end: {
        const Open closed = std::move(open_.back());
        open_.pop_back();
        if (closed.kind == Kind::card) --cards_open_;
        // The source is already popped, so the top is now its list. The mark moves there because
        // one bad source discards the whole list, at the list's end event.
        if (closed.kind == Kind::source && closed.repeated) open_.back().repeated = true;
        // Only the card or GIF itself is dropped; the message around it stays.
        return !((closed.kind == Kind::card || closed.kind == Kind::gif) && closed.repeated);
      }
      case Event::array_end: {
        const bool refused = open_.back().kind == Kind::source_list && open_.back().repeated;
        open_.pop_back();
        return !refused;
      }
      case Event::value: break;
    }
    return true;
  }

 private:
  enum class Kind { plain, card_list, card, gif, source_list, source };
  struct Open {
    bool object = false;
    Kind kind = Kind::plain;
    bool repeated = false;  // gives a member twice (a card: somewhere inside it)
    std::set<std::string, std::less<>> keys;  // kept only where a repeat counts
    std::string key;                          // the member being read
  };

  // The object at `level` is a message: the text's object, or an object of the text's list.
  bool is_message(std::size_t level) const {
    if (!open_[level].object) return false;
    return level == 0 || (level == 1 && !open_.front().object);
  }

  // Names the fields whose repeat matters. A GIF with "url" twice is dropped, but one with an
  // unlisted key twice is kept, with the last value.
  static bool record_field(Kind kind, std::string_view key) {
    if (kind == Kind::gif) return key == "url" || key == "title" || key == "width" || key == "height";
    if (kind == Kind::source) return key == "title" || key == "url" || key == "snippet";
    return false;
  }

  void noted(std::string key) {
    Open& object = open_.back();
    // Inside a card every key counts, at any depth, with a separate set for each object.
    // {"a":{"x":1,"x":2}} marks the card, while {"a":{"x":1},"b":{"x":2}} does not.
    if (cards_open_ > 0 && !object.keys.insert(key).second) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it)
        if (it->kind == Kind::card) {
          it->repeated = true;
          break;
        }
    } else if (cards_open_ == 0 && record_field(object.kind, key) && !object.keys.insert(key).second) {
      object.repeated = true;
    }
    object.key = std::move(key);
  }

  std::vector<Open> open_;
  // Above zero while a card is being read. Card lists are recognised only directly in a message,
  // so cards do not nest and this stays at 0 or 1.
  std::size_t cards_open_ = 0;
};

Result<OrderedJson> parse_message_text(std::string_view text, std::string_view what) {
  MemberRepeats repeats;
  // The lambda holds a reference because the parser's callback is a std::function and may be
  // copied; copies of MemberRepeats itself would each have their own stack. A new watcher for each
  // text starts with an empty one.
  const OrderedJson::parser_callback_t watch = [&repeats](int depth, OrderedJson::parse_event_t event,
                                                          OrderedJson& parsed) { return repeats(depth, event, parsed); };
  return parse_ordered_json(text, what, watch);
}

}  // namespace

// Returns the first column of the first row. An error and "no row" stay apart: the latter is a
// success holding an empty optional.
Result<std::optional<std::string>> single_text(Db& db, std::string_view sql, std::string_view arg) {
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  (*st)->bind(1, arg);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*st)->text(0));
}

// Starting from an explicit array makes no messages come out as an empty list and not null, which
// parse_stored_message would refuse.
std::string compact_array(const std::vector<StoredMessage>& messages) {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : messages) list.push_back(m);
  return dump_json(list);
}

namespace {

// The thread's live rows in `seq` order. A row that does not read fails the read, or, with
// `skip_unreadable`, is passed over with a log line naming the thread and its `seq`.
Result<std::vector<StoredMessage>> load_thread_rows(Db& db, std::string_view thread_key, bool skip_unreadable) {
  auto st = db.cached("SELECT seq, message FROM messages WHERE provider=?1 ORDER BY seq");
  if (!st) return std::move(st).error();
  (*st)->bind(1, thread_key);
  std::vector<StoredMessage> messages;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    const std::int64_t seq = (*st)->int64(0);
    // A NULL message becomes empty text, which is not JSON, so it takes the same path as any other
    // unreadable row.
    std::string text = (*st)->is_null(1) ? std::string() : (*st)->text(1);
    auto parsed = is_valid_utf8(text) ? parse_message_text(text, "a stored chat message")
                                      : Result<OrderedJson>(fail("A stored chat message is not valid UTF-8."));
    if (!parsed) {
      if (!skip_unreadable) return std::move(parsed).error();
      log_line("ui  skipped a stored message of {} (seq {}) that does not read: {}", thread_key, seq,
               parsed.error().message);
      continue;
    }
    messages.push_back(std::move(*parsed));
  }
  return messages;
}

}  // namespace

Result<std::vector<StoredMessage>> load_live_messages(Db& db, std::string_view thread_key) {
  // Whoever moves the thread's rows (a conversation switch, a new conversation) would
  // otherwise write them back without the one that does not read.
  return load_thread_rows(db, thread_key, false);
}

// For showing a thread. The result may have fewer messages than the thread has rows, so it must
// not be used to write the rows back.
Result<std::vector<StoredMessage>> load_readable_live_messages(Db& db, std::string_view thread_key) {
  return load_thread_rows(db, thread_key, true);
}

// Gathers the live rows of all threads, one entry for each thread. Unreadable rows are passed over
// without a log line, and a thread with none that reads does not appear.
Result<std::vector<std::pair<std::string, std::vector<StoredMessage>>>> load_all_live_messages(Db& db) {
  auto st = db.prepare("SELECT provider, message FROM messages ORDER BY provider, seq");
  if (!st) return std::move(st).error();
  std::vector<std::pair<std::string, std::vector<StoredMessage>>> threads;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    if (st->is_null(0) || st->is_null(1)) continue;
    std::string key = st->text(0);
    std::string text = st->text(1);
    if (!is_valid_utf8(text)) continue;
    auto parsed = parse_message_text(text, "a stored chat message");
    if (!parsed) continue;
    // Sorting by provider puts a thread's rows side by side, so comparing with the last entry is
    // enough. Rows of a, a, b give two entries, with two messages and one.
    if (threads.empty() || threads.back().first != key) threads.emplace_back(std::move(key), std::vector<StoredMessage>{});
    threads.back().second.push_back(std::move(*parsed));
  }
  return threads;
}

// Parses the JSON list of an inactive conversation. One malformed message fails the whole text,
// since the list is a single JSON document.
Result<std::vector<StoredMessage>> parse_stored_message(std::string_view text) {
  auto parsed = parse_message_text(text, "a stored conversation");
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return fail("A stored conversation is not a list of messages.");
  std::vector<StoredMessage> messages;
  messages.reserve(parsed->size());
  for (auto& m : *parsed) messages.push_back(std::move(m));
  return messages;
}

Result<std::optional<std::string>> read_active_conversation(Db& db, std::string_view thread_key) {
  return single_text(db, "SELECT session_id FROM conversation_active WHERE provider=?1", thread_key);
}

// Returns the thread's active conversation or creates one. Rows already in messages stay there and
// become the new conversation's messages, so a read that fails on one of them stops the creation.
Result<std::string> create_conversation(Db& db, std::string_view thread_key) {
  // A failing read of the active row counts as no row: a conversation is then created.
  if (auto active = read_active_conversation(db, thread_key); active && *active) return std::move(**active);

  auto live = load_live_messages(db, thread_key);
  if (!live) return std::move(live).error();
  std::string title = "New conversation";
  // The first message that yields a title names the conversation; later ones are not looked at.
  for (const auto& message : *live) {
    if (auto t = conversation_title_from_message(message)) {
      title = std::move(*t);
      break;
    }
  }
  std::string id = random_hex(16);
  const auto now = static_cast<std::int64_t>(now_unix_ms());
  // The messages column starts as an empty list because the live rows hold the content until the
  // conversation is left. The session id comes from chat_sessions and is NULL if the thread has no
  // row there.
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

Result<std::vector<StoredMessage>> read_thread_messages(Db& db, std::string_view thread_key,
                                                        std::string_view conversation_id) {
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  // The active conversation must be answered from the rows, since its messages column is only
  // written when it is left.
  if (*active && **active == conversation_id) return load_live_messages(db, thread_key);
  auto owner = single_text(db, "SELECT provider FROM conversations WHERE id=?1", conversation_id);
  if (!owner || !*owner) return fail("Conversation not found.");
  if (**owner != thread_key) return fail("Conversation belongs to another companion or provider.");
  auto text = single_text(db, "SELECT messages FROM conversations WHERE id=?1", conversation_id);
  if (!text) return std::move(text).error();
  if (!*text) return fail("Conversation not found.");
  return parse_stored_message(**text);
}

// One more than the highest seq: rows 1, 2 and 5 give 6, and an empty thread gives 1. When the
// newest rows are deleted their numbers are used again.
Result<std::int64_t> next_message_seq(Db& db, std::string_view thread_key) {
  auto st = db.cached("SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE provider = ?1");
  if (!st) return std::move(st).error();
  (*st)->bind(1, thread_key);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return fail("The next message number could not be read.");
  return (*st)->int64(0);
}

Result<ConversationList> query_conversation_list(Db& db, std::string_view thread_key) {
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  ConversationList list;
  list.active_id = active->value_or("");

  {
    // Unarchived conversations come first, the active one leads its group because (id=?2) is 1 for
    // it and 0 for the rest, and the others follow by latest change.
    auto st = db.cached(
        "SELECT id,title,updated_at,archived,folder FROM conversations WHERE provider=?1 ORDER BY archived "
        "ASC,(id=?2) DESC,updated_at DESC");
    if (!st) return std::move(st).error();
    (*st)->bind_all(thread_key, list.active_id);
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      ConversationSession session;
      session.id = (*st)->text(0);
      session.title = (*st)->text(1);
      session.updated_at = (*st)->int64(2);
      session.archived = (*st)->int64(3) != 0;
      session.active = session.id == list.active_id;
      session.folder = (*st)->opt_text(4);
      list.sessions.push_back(std::move(session));
    }
  }

  // Only threads whose key ends in ":conversation" get a preview, and only for the active session,
  // because the live rows belong to no other.
  if (thread_key.ends_with(kConversationSuffix)) {
    auto live = load_live_messages(db, thread_key);
    if (!live) return std::move(live).error();
    for (auto& session : list.sessions) {
      if (!session.active) continue;
      session.preview = conversation_preview(*live);
      break;
    }
  }

  auto folders = db.cached("SELECT id,name FROM conversation_folders WHERE provider=?1 ORDER BY position,name");
  if (!folders) return std::move(folders).error();
  (*folders)->bind(1, thread_key);
  for (;;) {
    auto row = (*folders)->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    list.folders.push_back({(*folders)->text(0), (*folders)->text(1)});
  }
  return list;
}

namespace {

Result<void> check_owner(Db& db, std::string_view thread_key, std::string_view id) {
  auto owner = single_text(db, "SELECT provider FROM conversations WHERE id=?1", id);
  if (!owner || !*owner) return fail("Conversation not found.");
  if (**owner != thread_key) return fail("Conversation belongs to another companion or provider.");
  return ok();
}

// Makes `id` the active conversation and copies its saved list into rows. The thread's old rows
// must already be saved and deleted; otherwise they would mix with the new ones.
Result<std::vector<StoredMessage>> activate(Db& db, std::string_view thread_key, std::string_view id) {
  if (auto r = db.run("INSERT OR REPLACE INTO conversation_active(provider,session_id) VALUES (?1,?2)", thread_key, id);
      !r)
    return std::move(r).error();
  auto text = single_text(db, "SELECT messages FROM conversations WHERE id=?1", id);
  if (!text) return std::move(text).error();
  // A missing row becomes empty text, which does not parse, so activating an unknown id fails
  // instead of giving an empty conversation.
  auto parsed = parse_message_text(text->value_or(""), "a saved conversation");
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_array()) return fail("A saved conversation is not a list of messages.");
  auto insert = db.cached("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)");
  if (!insert) return std::move(insert).error();
  std::vector<StoredMessage> live;
  std::int64_t seq = 0;
  // Rows are numbered anew from 1, whatever seq they had when the conversation was last active.
  // The prepared statement is reset and bound again for each message.
  for (auto& m : *parsed) {
    (*insert)->reset();
    (*insert)->bind_all(thread_key, ++seq, dump_json(m));
    if (auto r = (*insert)->run(); !r) return std::move(r).error();
    live.push_back(std::move(m));
  }
  return live;
}

}  // namespace

// Carries out one select, archive, remove or new-conversation request. The caller must hold a
// transaction, as an error can come after some writes, and must pass active_changed as false,
// because it is only ever set to true. `archive` outranks `remove`: with both given, `remove` is
// not carried out.
Result<ConversationActionResult> conversation_action_steps(Db& db, std::string_view key,
                                                           const std::optional<std::string>& active,
                                                           const std::optional<std::string>& select,
                                                           const std::optional<std::string>& archive,
                                                           const std::optional<std::string>& remove,
                                                           bool& active_changed) {
  if (select)
    if (auto r = check_owner(db, key, *select); !r) return std::move(r).error();
  if (archive) {
    if (auto r = check_owner(db, key, *archive); !r) return std::move(r).error();
  } else if (remove) {
    if (auto r = check_owner(db, key, *remove); !r) return std::move(r).error();
  }
  // Checked before the first write. The selected conversation would otherwise be archived or
  // deleted and then activated.
  if (select && ((archive && *archive == *select) || (remove && *remove == *select)))
    return fail("Cannot select a removed conversation.");

  const bool is_new = !select && !archive && !remove;
  bool leave = false;
  if (active) {
    // `leave` means the live rows must make room. With A active, selecting B, archiving A,
    // removing A or starting anew leaves A; selecting A again or archiving B does not.
    leave = is_new || (select && *select != *active) || (archive && *archive == *active) ||
            (!archive && remove && *remove == *active);
  } else {
    leave = true;
  }
  if (leave) {
    auto live = load_live_messages(db, key);
    if (!live) return std::move(live).error();
    if (active) {
      // Saves the live rows into the conversation being left. This has to come before the delete
      // below, which removes the only up-to-date copy.
      if (auto r = db.run("UPDATE conversations SET messages=?2 WHERE id=?1", *active, compact_array(*live)); !r)
        return std::move(r).error();
    } else if (!live->empty()) {
      // Rows no conversation claims are kept as a conversation of their own rather than lost.
      const auto now = static_cast<std::int64_t>(now_unix_ms());
      if (auto r = db.run(
              "INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) VALUES "
              "(?1,?2,'New conversation',?3,?3,0,?4)",
              random_hex(16), key, now, compact_array(*live));
          !r)
        return std::move(r).error();
    }
    if (auto r = db.run("DELETE FROM messages WHERE provider=?1", key); !r) return std::move(r).error();
  }
  if (archive)
    if (auto r = db.run("UPDATE conversations SET archived=1 WHERE id=?1", *archive); !r) return std::move(r).error();
  if (!archive && remove) {
    if (auto r = db.run("DELETE FROM conversations WHERE id=?1", *remove); !r) return std::move(r).error();
    // Excerpts go in the same transaction as the conversation, so a committed removal leaves none
    // of them to be found by a search.
    if (auto r = db.run("DELETE FROM memory_excerpts WHERE conversation_id=?1", *remove); !r)
      return std::move(r).error();
    // What other stores keep of it goes next; until that is done the removal stays recorded.
    if (auto r = db.run("INSERT OR REPLACE INTO conversation_removals(conversation_id,provider,started_at) VALUES "
                        "(?1,?2,?3)",
                        *remove, key, static_cast<std::int64_t>(now_unix_ms()));
        !r)
      return std::move(r).error();
  }
  if (select) {
    // Selecting an archived conversation brings it back, even if it is already the active one.
    if (auto r = db.run("UPDATE conversations SET archived=0 WHERE id=?1", *select); !r) return std::move(r).error();
    if (leave) {
      active_changed = true;
      auto live = activate(db, key, *select);
      if (!live) return std::move(live).error();
      return ConversationActionResult{*select, std::move(*live)};
    }
    // The selected conversation was already active, so its rows were not touched. The empty list
    // here means "not loaded", and active_changed stays false to tell the caller so.
    return ConversationActionResult{active.value_or(""), {}};
  }
  // Archiving the active conversation without selecting another also lands here, so the thread is
  // not left without an active one.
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
  // Removing the active conversation creates no successor. The thread has no active row until
  // create_conversation next runs for it.
  if (!archive && remove && leave) {
    if (auto r = db.run("DELETE FROM conversation_active WHERE provider=?1", key); !r) return std::move(r).error();
    active_changed = true;
    return ConversationActionResult{"", {}};
  }
  // Reached when the archived or removed conversation was not the active one. The active id is
  // returned unchanged, without its messages.
  return ConversationActionResult{active.value_or(""), {}};
}

}  // namespace qv::memory
