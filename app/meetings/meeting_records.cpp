/*
 * Reads saved meetings from the meetings and meeting_segments tables into MeetingRecord and JSON,
 * and supplies the checks that a save relies on. Columns are tested for their kind, so a damaged
 * row ends the read with a store error, while a summary or answer list that is text but cannot be
 * read only becomes empty. The transcript also comes as TranscriptRow lists, built from the store
 * or from live segments, which must agree in order and form to be compared. Only
 * store_meeting_insights writes.
 */
#include "app/meetings/meeting_records.h"


#include <algorithm>
#include <array>

#include "app/core/utf8.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_insights.h"
#include "app/meetings/meeting_store.h"

namespace qv::meetings {
namespace {

// Text columns are checked on the way in, so the writers downstream never meet broken text.
Result<std::string> text_column(Statement& st, int col) {
  if (st.type(col) == ColumnType::text) {
    std::string value = st.text(col);
    if (!is_valid_utf8(value)) return meeting_store_error("a stored text is not valid UTF-8");
    return value;
  }
  return meeting_store_error("a stored value is not text");
}

// An integer column holding text or a real is a damaged row, not a number to guess at.
Result<std::int64_t> integer_column(Statement& st, int col) {
  if (st.type(col) == ColumnType::integer) return st.int64(col);
  return meeting_store_error("a stored value is not an integer");
}

}  // namespace

// All or nothing: one bad element empties the whole list. [1,4294967295] comes back as it is,
// while [1,-2] and [1,4294967296] both give []. Text that is not a JSON array gives [] too, so the
// caller has no error to handle.
OrderedJson stored_speaker_ids(std::string_view text) {
  const Json parsed = parse_json_or_discarded(text);
  OrderedJson out = OrderedJson::array();
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffffffffu) return OrderedJson::array();
    out.push_back(v.get<std::uint64_t>());
  }
  return out;
}

Result<OrderedJson> read_stored_answers(std::string_view text) {
  // Repeated keys are looked for in the raw text, because a parsed object holds a single value for
  // each key and the repetition can no longer be seen.
  if (auto repeated = repeated_key(text)) return fail("duplicate field `" + *repeated + "`");
  const Json parsed = parse_json_or_discarded(text);
  if (parsed.is_discarded() || !parsed.is_array()) return fail("invalid type, expected a sequence");
  // An answer list read through the snapshot's rules: the same required keys and kinds.
  Json probe = {{"revision", 0},          {"status", "idle"},    {"sources", {{"system", "idle"}, {"mic", "idle"}}},
                {"segments", Json::array()}, {"error", ""},      {"speechModel", ""},
                {"translationLanguage", ""}, {"translating", false}, {"answers", parsed}};
  // In the probe only the answers come from the store; the other members are idle or empty fillers
  // that let the reader accept it. If the snapshot gains a required member, the probe needs it
  // too, or every stored list would be refused.
  auto read = read_listening_snapshot(probe);
  if (!read) return read.error();
  return (*read)["answers"];
}

// Runs three queries in turn: the meeting row, its segments, then its answers. An unknown id is a
// successful empty result and a failed query is an error, so callers test the Result first and the
// optional second.
Result<std::optional<MeetingRecord>> read_meeting(Db& db, std::string_view id) {
  auto meeting = db.prepare(
      "SELECT id, title, note, started_at, ended_at, updated_at, folder, pinned, insights_json, audio_duration_ms "
      "FROM meetings WHERE id = ?1");
  if (!meeting) return meeting_store_error(meeting.error().message);
  meeting->bind(1, id);
  auto row = meeting->step();
  if (!row) return meeting_store_error(row.error().message);
  if (!*row) return std::optional<MeetingRecord>();
  MeetingRecord r;
  // The numbers follow the order of the SELECT list, so a column added in its middle shifts them
  // here and in the reads below.
  for (auto [col, field] : {std::pair{0, &r.id}, std::pair{1, &r.title}, std::pair{2, &r.note}, std::pair{6, &r.folder}}) {
    auto value = text_column(*meeting, col);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  for (auto [col, field] : {std::pair{3, &r.started_at}, std::pair{4, &r.ended_at}, std::pair{5, &r.updated_at},
                            std::pair{9, &r.duration_ms}}) {
    auto value = integer_column(*meeting, col);
    if (!value) return value.error();
    *field = *value;
  }
  auto pinned = integer_column(*meeting, 7);
  if (!pinned) return pinned.error();
  r.pinned = *pinned != 0;
  auto insights_text = text_column(*meeting, 8);
  if (!insights_text) return insights_text.error();
  auto insights = read_meeting_insights(*insights_text);
  r.insights = insights ? std::move(*insights) : empty_meeting_insights();

  auto segments = db.prepare(
      "SELECT segment_id, source, started_at, ended_at, text, translation, translated_source, translated_language, "
      "speaker_ids, speaker_name FROM meeting_segments WHERE meeting_id = ?1 ORDER BY started_at, segment_id");
  if (!segments) return meeting_store_error(segments.error().message);
  segments->bind(1, id);
  for (;;) {
    auto next = segments->step();
    if (!next) return meeting_store_error(next.error().message);
    if (!*next) break;
    std::array<std::string, 10> texts;
    // Columns 2 and 3 are the times, read as integers below; their slots in texts stay empty so
    // that an index equals its column number.
    for (int col : {0, 1, 4, 5, 6, 7, 8, 9}) {
      auto value = text_column(*segments, col);
      if (!value) return value.error();
      texts[static_cast<std::size_t>(col)] = std::move(*value);
    }
    auto started = integer_column(*segments, 2);
    if (!started) return started.error();
    auto ended = integer_column(*segments, 3);
    if (!ended) return ended.error();
    OrderedJson s = OrderedJson::object();
    s["id"] = texts[0];
    s["source"] = texts[1] == "mic" ? "mic" : "system";
    s["startedAt"] = *started;
    s["endedAt"] = *ended;
    s["text"] = texts[4];
    s["speakerIds"] = stored_speaker_ids(texts[8]);
    s["speakerName"] = texts[9];
    // The query reads no such column: save_meeting_snapshot inserts only final segments, so a
    // stored one counts as final.
    s["final"] = true;
    s["translation"] = texts[5];
    s["translatedSource"] = texts[6];
    s["translatedLanguage"] = texts[7];
    r.segments.push_back(std::move(s));
  }

  auto answers = db.prepare("SELECT answers_json FROM meetings WHERE id = ?1");
  if (!answers) return meeting_store_error(answers.error().message);
  answers->bind(1, id);
  auto answer_row = answers->step();
  if (!answer_row) return meeting_store_error(answer_row.error().message);
  // The first query found this meeting, so a missing row here is an error and not the empty result
  // of an unknown id.
  if (!*answer_row) return meeting_store_error("the meeting vanished while it was read");
  auto answers_text = text_column(*answers, 0);
  if (!answers_text) return answers_text.error();
  auto list = read_stored_answers(*answers_text);
  r.answers = list ? std::move(*list) : OrderedJson::array();
  return std::optional<MeetingRecord>(std::move(r));
}

OrderedJson saved_meeting_json(const MeetingRecord& m) {
  OrderedJson out = OrderedJson::object();
  out["id"] = m.id;
  out["title"] = m.title;
  out["note"] = m.note;
  out["startedAt"] = m.started_at;
  out["endedAt"] = m.ended_at;
  out["updatedAt"] = m.updated_at;
  out["segments"] = m.segments;
  out["answers"] = m.answers;
  out["folder"] = m.folder;
  out["pinned"] = m.pinned;
  // A default MeetingRecord has null insights, so the empty form stands in for them.
  out["insights"] = m.insights.is_object() ? m.insights : empty_meeting_insights();
  out["durationMs"] = m.duration_ms;
  return out;
}

// None means the meeting has no row, which save_meeting_snapshot takes as a first save; a revision
// that is not an integer is an error instead.
Result<std::optional<std::int64_t>> meeting_revision(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT revision FROM meetings WHERE id = ?1");
  if (!st) return meeting_store_error(st.error().message);
  st->bind(1, id);
  auto row = st->step();
  if (!row) return meeting_store_error(row.error().message);
  if (!*row) return std::optional<std::int64_t>();
  auto revision = integer_column(*st, 0);
  if (!revision) return revision.error();
  return std::optional<std::int64_t>(*revision);
}

// Keeps each segment's text beside its translation, because a save reuses the translation only
// while that text is unchanged. A save must call this before it deletes the segments.
Result<std::map<std::string, StoredTranslation, std::less<>>> stored_segment_translations(Db& db, std::string_view id) {
  auto st = db.prepare(
      "SELECT segment_id, text, translation, translated_source, translated_language "
      "FROM meeting_segments WHERE meeting_id = ?1");
  if (!st) return meeting_store_error(st.error().message);
  st->bind(1, id);
  std::map<std::string, StoredTranslation, std::less<>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return meeting_store_error(row.error().message);
    if (!*row) break;
    std::array<std::string, 5> texts;
    for (int col = 0; col < 5; ++col) {
      auto value = text_column(*st, col);
      if (!value) return value.error();
      texts[static_cast<std::size_t>(col)] = std::move(*value);
    }
    out[texts[0]] = StoredTranslation{texts[1], texts[2], texts[3], texts[4]};
  }
  return out;
}

// speaker_ids stays as the stored text and is not parsed, so two rows are equal only when that
// JSON matches byte for byte: [1,2] differs from [1, 2]. Saving and transcript_rows_of therefore
// both write it with dump_json.
Result<std::vector<TranscriptRow>> stored_transcript_rows(Db& db, std::string_view id) {
  auto st = db.prepare(
      "SELECT segment_id, source, started_at, text, speaker_ids, speaker_name FROM meeting_segments "
      "WHERE meeting_id = ?1 ORDER BY started_at, segment_id");
  if (!st) return meeting_store_error(st.error().message);
  st->bind(1, id);
  std::vector<TranscriptRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return meeting_store_error(row.error().message);
    if (!*row) break;
    TranscriptRow r;
    for (auto [col, field] : {std::pair{0, &r.segment_id}, std::pair{1, &r.source}, std::pair{3, &r.text},
                              std::pair{4, &r.speaker_ids}, std::pair{5, &r.speaker_name}}) {
      auto value = text_column(*st, col);
      if (!value) return value.error();
      *field = std::move(*value);
    }
    auto started = integer_column(*st, 2);
    if (!started) return started.error();
    r.started_at = *started;
    out.push_back(std::move(r));
  }
  return out;
}

// Mirrors what a save writes, so that an unchanged transcript yields equal rows. A missing field
// takes its default: empty text, 0, "system", or [] for the speakers.
std::vector<TranscriptRow> transcript_rows_of(const OrderedJson& segments) {
  std::vector<TranscriptRow> out;
  for (const auto& s : segments) {
    TranscriptRow r;
    r.segment_id = s.value("id", "");
    r.source = s.value("source", "") == "mic" ? "mic" : "system";
    const std::uint64_t started = s.value("startedAt", std::uint64_t{0});
    // The cast does not check the range; save_meeting_snapshot has stored_integer accept each
    // start time before it calls this.
    r.started_at = static_cast<std::int64_t>(started);
    r.text = s.value("text", "");
    r.speaker_ids = dump_json(s.contains("speakerIds") ? s["speakerIds"] : OrderedJson::array());
    r.speaker_name = s.value("speakerName", "");
    out.push_back(std::move(r));
  }
  // Rows are compared position by position, so this must match the ORDER BY of
  // stored_transcript_rows. std::string compares bytes, as SQLite's default text order does, so
  // "B" sorts before "a" in both.
  std::stable_sort(out.begin(), out.end(), [](const TranscriptRow& a, const TranscriptRow& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.segment_id < b.segment_id;
  });
  return out;
}

Result<MeetingText> validate_meeting_text(std::string_view title, std::string_view note) {
  // Trimming comes before the limit, so surrounding spaces do not count, and before the default,
  // so a title of spaces becomes "Untitled meeting". The note is counted and kept untrimmed.
  std::string trimmed = trim(title);
  if (utf8_length(trimmed) > 160) return fail("The meeting title is too long (160 characters maximum).");
  if (utf8_length(note) > 200'000) return fail("The note is too long (200,000 characters maximum).");
  if (trimmed.empty()) trimmed = "Untitled meeting";
  return MeetingText{std::move(trimmed), std::string(note)};
}

bool transcript_unchanged(const OrderedJson& first, const OrderedJson& second) {
  // A key missing on both sides counts as equal, one missing on a single side as different.
  auto same = [](const OrderedJson& a, const OrderedJson& b, const char* key) {
    auto x = a.find(key);
    auto y = b.find(key);
    if (x == a.end() || y == b.end()) return (x == a.end()) == (y == b.end());
    return *x == *y;
  };
  // An empty `first` gives true. Its segments need not be final themselves, and two alike may
  // match the same one in `second`.
  for (const auto& a : first) {
    bool found = false;
    for (const auto& b : second) {
      auto final = b.find("final");
      if (final == b.end() || !final->is_boolean() || !final->get<bool>()) continue;
      if (same(a, b, "id") && same(a, b, "text") && same(a, b, "speakerIds") && same(a, b, "speakerName")) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// The meeting is read twice: first for the segments the summary is checked against, then to return
// the row as stored, with its new updated_at. The revision is left alone, so saving the same
// transcript again is not refused as older.
Result<MeetingRecord> store_meeting_insights(Db& db, std::string_view id, const OrderedJson& insights) {
  auto before = read_meeting(db, id);
  if (!before) return before.error();
  if (!*before) return fail("This saved meeting no longer exists.");
  if (auto valid = validate_meeting_insights(insights, (*before)->segments); !valid) return valid.error();
  const std::string written = write_meeting_insights_json(insights);
  auto now = meeting_store_now();
  if (!now) return now.error();
  auto st = db.prepare("UPDATE meetings SET insights_json = ?2, updated_at = ?3 WHERE id = ?1");
  if (!st) return meeting_store_error(st.error().message);
  st->bind(1, id).bind(2, written).bind(3, *now);
  if (auto done = st->run(); !done) return meeting_store_error(done.error().message);
  auto back = read_meeting(db, id);
  if (!back) return back.error();
  // An UPDATE that matches no row still succeeds, so a meeting removed after the first read is
  // noticed here.
  if (!*back) return fail("The generated summary could not be reopened.");
  return std::move(**back);
}

}  // namespace qv::meetings
