#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/chat/chat.h"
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

}  // namespace qv::chat
