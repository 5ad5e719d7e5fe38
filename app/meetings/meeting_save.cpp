/*
 * Turns a stopped listening snapshot into a stored meeting. save_meeting checks the window, copies
 * the live state and hands the copy to a blocking job, where save_meeting_snapshot does the work.
 * Input is checked before a transaction opens; inside it the old rows are read, then the meeting,
 * its answers and its segments are replaced and committed together. The recording and the draft
 * files are dealt with only after the commit, and the reply is read back from the store.
 */
#include "app/meetings/meeting_save.h"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_draft.h"
#include "app/meetings/meeting_store.h"
#include "app/meetings/transcript_state.h"
#include "app/meetings/window_checks.h"

namespace qv::meetings {
namespace {

// A missing key and a value of another kind both read as "", so a snapshot with no status is
// refused just like one still capturing.
std::string text_of(const OrderedJson& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view text) { return trim(text).empty(); }

// Missing, negative and fractional values read as 0. So does a positive number held as a signed
// integer, because only the unsigned kind passes.
std::uint64_t unsigned_of(const OrderedJson& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool savable_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (c >= 128) return false;
  return true;
}

Result<void> run(Statement& st) {
  auto done = st.run();
  if (!done) return meeting_store_error(done.error().message);
  return ok();
}

// The recording becomes the meeting's WAVE file; only the duration's write can fail the save.
Result<void> finalize_meeting_audio(Db& db, std::string_view id, MeetingRecorder* recorder) {
  if (recorder == nullptr || !recorder->take(id)) return ok();
  auto finalized = finalize_meeting_tracks(id);
  // The transcript is already committed at this point, so failed audio is logged and the save goes
  // on.
  if (!finalized) {
    append_app_log(fmt::format("meeting audio could not be finalized: {}", finalized.error().message));
    return ok();
  }
  if (!*finalized) return ok();
  auto st = db.prepare("UPDATE meetings SET audio_duration_ms = ?2 WHERE id = ?1");
  if (!st) return meeting_store_error(st.error().message);
  st->bind(1, id).bind(2, static_cast<std::int64_t>((*finalized)->duration_ms));
  return run(*st);
}

}  // namespace

Result<MeetingRecord> save_meeting_snapshot(const OrderedJson& snapshot, std::string_view title, std::string_view note,
                                            MeetingRecorder* recorder) {
  auto opened = open_meetings_db();
  if (!opened) return opened.error();
  Db& db = *opened;
  if (text_of(snapshot, "status") != "idle") return fail("Stop capture and wait for final transcription before saving.");
  const std::string id = text_of(snapshot, "meetingId");
  if (!savable_id(id)) return fail("Start a meeting before saving its note.");

  // The snapshot is const, so [] on an absent key is undefined behaviour; both "segments" and
  // "answers" must be present.
  const OrderedJson& segments = snapshot["segments"];
  OrderedJson final_list = OrderedJson::array();
  std::set<std::string, std::less<>> segment_ids;
  for (const auto& s : segments) {
    // Ids of unfinished and blank segments are collected too, so an answer given to one is kept
    // although that segment is not stored.
    segment_ids.insert(text_of(s, "id"));
    if (s.value("final", false) && !blank(text_of(s, "text"))) final_list.push_back(s);
  }
  if (final_list.empty()) return fail("There is no finalized transcript to save yet.");

  OrderedJson stored_answers = OrderedJson::array();
  {
    auto st = db.prepare("SELECT answers_json FROM meetings WHERE id = ?1");
    if (!st) return meeting_store_error(st.error().message);
    st->bind(1, id);
    auto row = st->step();
    if (!row) return meeting_store_error(row.error().message);
    if (*row && !st->is_null(0)) {
      auto read = read_stored_answers(st->text(0));
      if (read) stored_answers = std::move(*read);
    }
  }
  std::set<std::string, std::less<>> stored_ids;
  for (const auto& a : stored_answers) stored_ids.insert(text_of(a, "id"));

  auto usable = [&](const OrderedJson& a) {
    return text_of(a, "status") == "complete" && !blank(text_of(a, "text")) && text_of(a, "meetingId") == id;
  };
  std::string enriched(note);
  for (const auto& a : snapshot["answers"]) {
    // Skipping an answer that is already stored means that a reply the user deleted from the note
    // is not added back at the next save.
    if (stored_ids.contains(text_of(a, "id"))) continue;
    if (!usable(a) || !segment_ids.contains(text_of(a, "segmentId"))) continue;
    const std::string block = fmt::format("### Suggested reply · {}\n\nQuestion: {}\n\n{}", text_of(a, "companionName"),
                                          text_of(a, "question"), text_of(a, "text"));
    if (enriched.find(block) != std::string::npos) continue;
    if (!blank(enriched)) enriched += "\n\n";
    enriched += block;
  }
  // Checked after the replies are added, so they count towards the limit: a note of 199,900
  // characters with a 300-character block is refused.
  auto text = validate_meeting_text(title, enriched);
  if (!text) return text.error();

  auto started = snapshot.find("startedAt");
  if (started == snapshot.end() || started->is_null()) return fail("Meeting start time is missing.");
  auto started_at = stored_integer(started->get<std::uint64_t>(), "the start time");
  if (!started_at) return started_at.error();
  auto revision = stored_integer(unsigned_of(snapshot, "revision"), "the revision");
  if (!revision) return revision.error();
  std::uint64_t ended = 0;
  // The meeting ends with its latest segment, whatever their order: ends of 4000, 9000 and 7000
  // give 9000. Checking the start times here lets the insert below cast them without another test.
  for (const auto& s : final_list) {
    ended = std::max(ended, unsigned_of(s, "endedAt"));
    if (auto fits = stored_integer(unsigned_of(s, "startedAt"), "a segment's start time"); !fits) return fits.error();
  }
  auto ended_at = stored_integer(ended, "the end time");
  if (!ended_at) return ended_at.error();
  auto now = meeting_store_now();
  if (!now) return now.error();

  // The revision check and the writes share one transaction, so they rest on one state of the
  // store, and an early return commits no partial meeting.
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return meeting_store_error(tx.error().message);
  auto stored_revision = meeting_revision(db, id);
  if (!stored_revision) return stored_revision.error();
  // An equal revision passes, so a title or note can be saved again without new speech: with 7
  // stored, 7 is accepted and 6 refused.
  if (*stored_revision && **stored_revision > *revision)
    return fail("A newer transcript has already been saved. Refresh the note and try again.");
  auto translations = stored_segment_translations(db, id);
  if (!translations) return translations.error();
  auto stored_rows = stored_transcript_rows(db, id);
  if (!stored_rows) return stored_rows.error();
  // A first save has no summary to lose, so only a stored meeting can count as changed.
  // Translations and end times are not compared; a new translation alone keeps the summary.
  const bool changed = stored_revision->has_value() && *stored_rows != transcript_rows_of(final_list);

  {
    // On a conflict started_at keeps its first value, and the folder, pin, summary and audio
    // duration are left alone; replacing the whole row would reset them.
    auto st = db.prepare(
        "INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "         ON CONFLICT(id) DO UPDATE SET title = excluded.title, note = excluded.note,\n"
        "           ended_at = excluded.ended_at, updated_at = excluded.updated_at, revision = excluded.revision");
    if (!st) return meeting_store_error(st.error().message);
    st->bind_all(id, text->title, text->note, *started_at, *ended_at, *now, *revision);
    if (auto r = run(*st); !r) return r.error();
  }
  if (changed) {
    auto st = db.prepare("UPDATE meetings SET insights_json = '{}' WHERE id = ?1");
    if (!st) return meeting_store_error(st.error().message);
    st->bind(1, id);
    if (auto r = run(*st); !r) return r.error();
  }
  {
    auto st = db.prepare("DELETE FROM meeting_segments WHERE meeting_id = ?1");
    if (!st) return meeting_store_error(st.error().message);
    st->bind(1, id);
    if (auto r = run(*st); !r) return r.error();
  }
  OrderedJson merged = stored_answers;
  // Stored answers keep their places, and an incoming one with the same id takes over: stored A, B
  // with incoming B', C gives A, B', C.
  for (const auto& a : snapshot["answers"]) {
    if (!usable(a)) continue;
    bool replaced = false;
    for (auto& m : merged)
      if (text_of(m, "id") == text_of(a, "id")) {
        m = a;
        replaced = true;
        break;
      }
    if (!replaced) merged.push_back(a);
  }
  OrderedJson kept = OrderedJson::array();
  // Stored answers are dropped here as well when their segment is no longer in the snapshot.
  for (auto& a : merged)
    if (segment_ids.contains(text_of(a, "segmentId"))) kept.push_back(std::move(a));
  {
    auto st = db.prepare("UPDATE meetings SET answers_json = ?2 WHERE id = ?1");
    if (!st) return meeting_store_error(st.error().message);
    st->bind(1, id).bind(2, dump_json(kept));
    if (auto r = run(*st); !r) return r.error();
  }
  auto insert = db.prepare(
      "INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at,\n"
      "             text, translation, translated_source, translated_language, speaker_ids, speaker_name)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert) return meeting_store_error(insert.error().message);
  for (const auto& s : final_list) {
    const std::string segment_id = text_of(s, "id");
    const std::string segment_text = text_of(s, "text");
    std::string translation = text_of(s, "translation");
    std::string translated_source = text_of(s, "translatedSource");
    std::string translated_language = text_of(s, "translatedLanguage");
    // A snapshot without a translation must not erase one made earlier, yet the old one fits only
    // the same text. A segment stored as "Hello" that now reads "Hello all" gets no translation,
    // and its source and language are written empty.
    if (translation.empty()) {
      translated_source.clear();
      translated_language.clear();
      auto stored = translations->find(segment_id);
      if (stored != translations->end() && stored->second.text == segment_text) {
        translation = stored->second.translation;
        translated_source = stored->second.translated_source;
        translated_language = stored->second.translated_language;
      }
    }
    auto segment_end = stored_integer(unsigned_of(s, "endedAt"), "a segment's end time");
    if (!segment_end) return segment_end.error();
    // SQLite takes new bindings only once a statement that has run is reset; on the first pass
    // this changes nothing.
    insert->reset();
    insert->bind_all(id, segment_id, text_of(s, "source"), static_cast<std::int64_t>(unsigned_of(s, "startedAt")),
                     *segment_end, segment_text, translation, translated_source, translated_language,
                     dump_json(s.contains("speakerIds") ? s["speakerIds"] : OrderedJson::array()),
                     text_of(s, "speakerName"));
    if (auto r = run(*insert); !r) return r.error();
  }
  if (auto committed = tx->commit(); !committed) return meeting_store_error(committed.error().message);

  // An error here leaves the meeting stored, and it returns before the draft files are discarded.
  if (is_audio_id(id))
    if (auto audio = finalize_meeting_audio(db, id, recorder); !audio) return audio.error();
  discard_meeting_draft_files(id);

  auto back = read_meeting(db, id);
  if (!back) return back.error();
  if (!*back) return fail("The saved meeting could not be reopened.");
  return std::move(**back);
}

Task<Result<OrderedJson>> save_meeting(const ipc::Caller& caller, TranscriptState& state, std::string title,
                                       std::string note) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  // The job works on this copy, so capture may change the live state while the save runs. The
  // recorder is passed as a bare pointer, possibly null, and must outlive the job.
  auto copy = std::make_shared<OrderedJson>(meeting_snapshot_locked(state));
  auto* recorder = caller.state().find<MeetingRecorder>();
  auto job = [copy, recorder, title = std::move(title), note = std::move(note)]() -> Result<OrderedJson> {
    auto saved = save_meeting_snapshot(*copy, title, note, recorder);
    if (!saved) return saved.error();
    return saved_meeting_json(*saved);
  };
  auto saved = co_await caller.runtime().run_blocking(std::move(job));
  co_return saved;
}

}  // namespace qv::meetings
