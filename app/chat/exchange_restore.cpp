// Companion-to-companion exchanges keep their turns in companions.db; a turn the last run
// stopped before copying into the origin's conversation is put back at start. Each turn goes
// into the exchange's own conversation and is checked for there, so a restart never copies
// old turns into whichever conversation happens to be live.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/core/mutex.h"

namespace qv::chat {

namespace {

// `read_turns` reads these columns by position, so their order must match its indexes. The inner
// join on `origin` leaves out exchanges whose origin companion is gone, while the left join keeps
// turns of a speaker with no companion row and falls back to the speaker's id as name. The
// ordering makes turns of an exchange get appended step by step.
constexpr std::string_view kTurnsQuery =
    "SELECT e.origin_id, e.origin_provider, e.origin_session_id, t.exchange_id,\n"
    "COALESCE(c.name, CASE WHEN t.speaker_id='quonvelli' THEN 'Quonvelli' ELSE t.speaker_id END), t.step, t.text, "
    "t.meta\n"
    "FROM exchange_turns t JOIN exchanges e ON e.id=t.exchange_id\n"
    "JOIN companions origin ON origin.id=e.origin_id\n"
    "LEFT JOIN companions c ON c.id=t.speaker_id\n"
    "ORDER BY e.created_at, t.step";

struct StoredTurn {
  std::string origin_id;
  // None or empty for an exchange stored without a session; the restore then picks the live
  // conversation.
  std::optional<std::string> origin_session;
  std::string exchange_id;
  std::string speaker_name;
  std::int64_t step = 0;
  std::string text;
  std::optional<std::string> meta;
};

// Reads all rows into memory before anything is restored, so the select is finished when
// `record_legacy_session` updates `exchanges` on the same connection. An error midway discards the
// rows read so far.
Result<std::vector<StoredTurn>> read_turns(Db& db) {
  auto st = db.prepare(kTurnsQuery);
  if (!st) return std::move(st).error();
  std::vector<StoredTurn> turns;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    // A successful step that yields no row is the end of the result, not a failure.
    if (!*row) return turns;
    StoredTurn t;
    t.origin_id = st->text(0);
    t.origin_session = st->opt_text(2);
    t.exchange_id = st->text(3);
    t.speaker_name = st->text(4);
    t.step = st->int64(5);
    t.text = st->text(6);
    t.meta = st->opt_text(7);
    turns.push_back(std::move(t));
  }
}

// Builds the assistant message for a turn. Stored `meta` that parses to a JSON object is used
// whole as the marker; otherwise a finished "answer" marker is made from the row's own columns.
StoredMessage restored_message(const StoredTurn& turn) {
  OrderedJson marker;
  if (turn.meta) {
    auto parsed = parse_ordered_json_or_discarded(*turn.meta);
    if (parsed.is_object()) marker = std::move(parsed);
  }
  // The marker is still null here when `meta` is absent, does not parse or is not an object, and
  // all three cases take the fallback.
  if (!marker.is_object()) {
    marker["id"] = turn.exchange_id;
    // A negative step becomes 0, because `marker_step` reads a negative number as no step at all.
    marker["step"] = static_cast<std::uint64_t>(std::max<std::int64_t>(turn.step, 0));
    marker["speakerId"] = turn.speaker_name;
    marker["speakerName"] = turn.speaker_name;
    marker["status"] = "done";
    marker["replyTo"] = nullptr;
    marker["kind"] = "answer";
    marker["evidence"] = nullptr;
    marker["unblock"] = nullptr;
  }
  StoredMessage message;
  message["role"] = "assistant";
  message["content"] = turn.text;
  message["quonvelli_exchange"] = std::move(marker);
  return message;
}

// Checks that the path exists before `at`, which throws on a missing one. The pointer returned
// refers into `message` and is valid only while that message is unchanged.
const OrderedJson* at_pointer(const StoredMessage& message, const char* pointer) {
  const auto p = OrderedJson::json_pointer(pointer);
  return message.contains(p) ? &message.at(p) : nullptr;
}

std::optional<std::string> marker_id(const StoredMessage& m) {
  const auto* v = m.is_object() ? at_pointer(m, "/quonvelli_exchange/id") : nullptr;
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

// JSON integers may be held signed or unsigned, so both are brought to one type and equal steps
// compare equal: a signed 3 and an unsigned 3 both give 3. A text, a fraction or -1 gives none.
std::optional<std::uint64_t> marker_step(const StoredMessage& m) {
  const auto* v = m.is_object() ? at_pointer(m, "/quonvelli_exchange/step") : nullptr;
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  return i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
}

// A turn is identified by exchange id and step together; its text is not compared, so an edited
// text still counts as the same turn.
bool same_turn(const StoredMessage& a, const StoredMessage& b) {
  return marker_id(a) == marker_id(b) && marker_step(a) == marker_step(b);
}

bool holds_turn(const std::vector<StoredMessage>& messages, const StoredMessage& turn) {
  return std::any_of(messages.begin(), messages.end(), [&](const StoredMessage& m) { return same_turn(m, turn); });
}

// Store closed: the turn lives only in this run's memory.
void restore_in_memory(Chat& chat, const std::string& key, StoredMessage message, const StoredTurn& turn) {
  // Held over both the search and the append, so no other holder of the mutex can add the same
  // turn in between.
  qv::MutexLock lock(chat.histories_mutex);
  auto& list = chat.histories[key];
  for (const auto& m : list)
    if (marker_id(m) == turn.exchange_id && marker_step(m) == static_cast<std::uint64_t>(turn.step)) return;
  list.push_back(std::move(message));
}

void record_legacy_session(Db& companions, const std::string& exchange_id, const std::string& session) {
  // The NULL condition keeps a session already recorded from being overwritten. A failed update is
  // only logged, and the turn is still restored.
  auto written = companions.run("UPDATE exchanges SET origin_session_id=?2 WHERE id=?1 AND origin_session_id IS NULL",
                                exchange_id, session);
  if (!written) append_app_log(fmt::format("legacy exchange session migration unavailable: {}", written.error().message));
}

}  // namespace

// Can run at each start without duplicating turns, since each one is looked for in its
// conversation before it is added. Failing to open or read the companions store ends the restore
// with an error, while trouble with a single turn only skips that turn.
Result<void> restore_exchanges_at_start(Chat& chat, Db* companions) {
  const std::filesystem::path file = app_data_dir() / "companions.db";
  std::error_code ec;
  // No companions store yet means no exchange was ever stored.
  if (companions == nullptr && !std::filesystem::exists(file, ec)) return ok();
  // Without the caller's connection, one of its own, kept for the legacy sessions recorded too.
  std::optional<Db> own;
  if (companions == nullptr) {
    auto opened = Db::open(file, kWalFullSync);
    if (!opened) return std::move(opened).error();
    companions = &own.emplace(std::move(*opened));
  }
  auto turns = read_turns(*companions);
  if (!turns) return std::move(turns).error();

  for (const auto& turn : *turns) {
    const std::string key = fmt::format("{}:conversation", turn.origin_id);
    StoredMessage message = restored_message(turn);
    // The test is made for each turn, and the in-memory path needs no session, as it fills the
    // history kept under the thread key.
    if (!chat.store.is_open()) {
      restore_in_memory(chat, key, std::move(message), turn);
      continue;
    }
    std::string session;
    if (turn.origin_session && !turn.origin_session->empty()) {
      session = *turn.origin_session;
    } else {
      // An exchange stored before sessions were recorded belongs to the conversation live now.
      auto active = chat.store.ensure_conversation(key);
      if (!active) continue;
      session = *active;
      // The turns were read before this update, so later turns of the same exchange still carry no
      // session and come through here too; their update then matches no row.
      record_legacy_session(*companions, turn.exchange_id, session);
    }
    // The callback gets the messages already in the target conversation and reports whether the
    // turn is among them, which keeps the append from repeating it.
    auto written = chat.store.append_to_conversation(
        key, session, message, [&](const std::vector<StoredMessage>& present) { return holds_turn(present, message); });
    if (!written) {
      append_app_log(fmt::format("exchange recovery skipped: {}", written.error().message));
      continue;
    }
    // False means the conversation already held the turn, so the live history must not get a
    // second copy either.
    if (!*written) continue;
    auto live = chat.store.active_conversation(key);
    // The cached history is keyed by thread, not by conversation. If the turn went into
    // conversation A while B is active, adding it to the cache would show it in B.
    if (!live || !*live || **live != session) continue;
    qv::MutexLock lock(chat.histories_mutex);
    // A thread not yet cached reads its rows, this one included, on first use.
    if (auto it = chat.histories.find(key); it != chat.histories.end()) it->second.push_back(std::move(message));
  }
  return ok();
}

}  // namespace qv::chat
