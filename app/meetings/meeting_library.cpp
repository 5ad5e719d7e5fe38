/*
 * Serves the saved meetings to the notes window: listing, searching, editing, translating,
 * deleting and exporting. Each command handler checks the calling window, moves its arguments into
 * a job on the blocking pool, and turns the result into JSON; the job opens the database itself
 * and does the work. Changes to a meeting's text, folder or translations also set its update time
 * and answer with the meeting read back. Deletion spans the database and the audio folder, so a
 * marker file ties the two together, and a separate pass finishes what an exit cut off.
 */
#include "app/meetings/meeting_library.h"

#include <set>


#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_records.h"
#include "app/meetings/meeting_store.h"
#include "app/meetings/meeting_summary.h"
#include "app/meetings/window_checks.h"

namespace qv::meetings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGone = "This saved meeting no longer exists.";
constexpr const char* kTranscriptChanged = "The saved transcript changed. Reopen the note and translate again.";

// ?1 is the LIKE pattern, ?2 the page size, ?3 the offset and ?4 the folder, where an empty folder
// means all of them. The pattern '%%' is what an empty search produces, and it skips the text
// comparisons. The preview is the start of the note, else of the earliest segment, else empty.
// Ordering ends on the id so that meetings with equal update times keep their places from page to
// page.
constexpr std::string_view kListSql =
    "SELECT m.id, m.title,\n"
    "           COALESCE(NULLIF(substr(m.note, 1, 120), ''),\n"
    "             (SELECT substr(text, 1, 120) FROM meeting_segments WHERE meeting_id = m.id ORDER BY started_at LIMIT 1), ''),\n"
    "           m.started_at, m.updated_at,\n"
    "           (SELECT COUNT(*) FROM meeting_segments WHERE meeting_id = m.id),\n"
    "           m.folder, m.pinned, m.insights_json != '{}', m.audio_duration_ms\n"
    "         FROM meetings m\n"
    "         WHERE (?4 = '' OR m.folder = ?4) AND (?1 = '%%' OR m.title LIKE ?1 ESCAPE '\\' OR m.note LIKE ?1 ESCAPE '\\'\n"
    "           OR EXISTS (SELECT 1 FROM meeting_segments s WHERE s.meeting_id = m.id AND s.text LIKE ?1 ESCAPE '\\'))\n"
    "         ORDER BY m.pinned DESC, m.updated_at DESC, m.id DESC LIMIT ?2 OFFSET ?3";

Error store_error(const Error& e) { return meeting_store_error(e.message); }

// SQLite types each value rather than each column and converts silently on reading, so readers
// check the type first to report a damaged row instead of showing a converted value.
bool column_is(Statement& st, int col, ColumnType type) { return st.type(col) == type; }

// The meeting read back after a change, or `missing` when it went in between.
Result<OrderedJson> read_back(Db& db, std::string_view id, const char* missing) {
  auto meeting = read_meeting(db, id);
  if (!meeting) return std::move(meeting).error();
  if (!*meeting) return fail(missing);
  return saved_meeting_json(**meeting);
}

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

}  // namespace

OrderedJson meeting_list_json(const std::vector<MeetingListItem>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : items) {
    OrderedJson j = OrderedJson::object();
    j["id"] = m.id;
    j["title"] = m.title;
    j["preview"] = m.preview;
    j["startedAt"] = m.started_at;
    j["updatedAt"] = m.updated_at;
    j["segmentCount"] = m.segment_count;
    j["folder"] = m.folder;
    j["pinned"] = m.pinned;
    j["hasSummary"] = m.has_summary;
    j["durationMs"] = m.duration_ms;
    out.push_back(std::move(j));
  }
  return out;
}

// Escapes the LIKE wildcards and the escape character itself, so they match literally: `50%_a`
// becomes `%50\%\_a%`. An empty search gives `%%`, the value the list query tests for; changing
// the wrapping here means changing it there.
std::string meeting_search_pattern(std::string_view trimmed) {
  std::string escaped;
  for (char c : trimmed) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "%" + escaped + "%";
}

Result<std::vector<MeetingListItem>> list_saved_meetings(std::string_view query, std::uint32_t offset,
                                                         std::string_view folder) {
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  const std::string trimmed = trim(query);
  // Counted in characters after trimming and before escaping, so escapes do not use up the limit.
  if (utf8_length(trimmed) > 200) return fail("Search is limited to 200 characters.");
  auto st = db->prepare(kListSql);
  if (!st) return store_error(st.error());
  st->bind(1, meeting_search_pattern(trimmed));
  st->bind(2, kMeetingPageSize);
  st->bind(3, static_cast<std::int64_t>(offset));
  st->bind(4, folder);
  std::vector<MeetingListItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (!*row) break;
    // These column numbers, like the initialiser below, follow the order of the SELECT; a column
    // added there shifts all three.
    for (int col : {0, 1, 2, 6})
      if (!column_is(*st, col, ColumnType::text)) return meeting_store_error("a stored value is not text");
    for (int col : {3, 4, 5, 7, 8, 9})
      if (!column_is(*st, col, ColumnType::integer)) return meeting_store_error("a stored value is not an integer");
    items.push_back(MeetingListItem{st->text(0), st->text(1), lossy_utf8(st->text(2)), st->int64(3), st->int64(4),
                                    st->int64(5), st->text(6), st->int64(7) != 0, st->int64(8) != 0, st->int64(9)});
  }
  return items;
}

// Meetings outside any folder store an empty name, which is left out. Names differing just in case
// stay separate entries, since NOCASE applies to the ordering and not to DISTINCT.
Result<std::vector<std::string>> saved_meeting_folders() {
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  auto st = db->prepare("SELECT DISTINCT folder FROM meetings WHERE folder != '' ORDER BY folder COLLATE NOCASE");
  if (!st) return store_error(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return store_error(row.error());
    if (!*row) break;
    if (!column_is(*st, 0, ColumnType::text)) return meeting_store_error("a stored value is not text");
    out.push_back(st->text(0));
  }
  return out;
}

// An unknown id is a success holding none, so the caller can tell it from a failed read.
Result<std::optional<OrderedJson>> saved_meeting(std::string_view id) {
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  auto meeting = read_meeting(*db, id);
  if (!meeting) return std::move(meeting).error();
  if (!*meeting) return std::optional<OrderedJson>();
  return std::optional<OrderedJson>(saved_meeting_json(**meeting));
}

Result<OrderedJson> update_saved_meeting(std::string_view id, std::string_view title, std::string_view note) {
  // Validated before the database is opened; what gets stored is the title and note that the check
  // returns, not the arguments.
  auto text = validate_meeting_text(title, note);
  if (!text) return std::move(text).error();
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  auto now = meeting_store_now();
  if (!now) return std::move(now).error();
  if (auto r = db->run("UPDATE meetings SET title = ?2, note = ?3, updated_at = ?4 WHERE id = ?1", id, text->title,
                       text->note, *now);
      !r)
    return store_error(r.error());
  // SQLite counts matched rows even when the new values equal the old, so zero means that no
  // meeting has this id.
  if (db->changes() == 0) return fail(kGone);
  return read_back(*db, id, "The updated meeting could not be reopened.");
}

// An empty folder name is accepted and takes the meeting out of its folder. The new update time
// also moves the meeting up among those with the same pinned state.
Result<OrderedJson> organize_saved_meeting(std::string_view id, std::string_view folder, bool pinned) {
  const std::string trimmed = trim(folder);
  if (utf8_length(trimmed) > 60 || has_line_break(trimmed))
    return fail("Folder names must fit within 60 characters on one line.");
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  auto now = meeting_store_now();
  if (!now) return std::move(now).error();
  if (auto r = db->run("UPDATE meetings SET folder = ?2, pinned = ?3, updated_at = ?4 WHERE id = ?1", id, trimmed,
                       static_cast<std::int64_t>(pinned ? 1 : 0), *now);
      !r)
    return store_error(r.error());
  if (db->changes() == 0) return fail(kGone);
  return read_back(*db, id, "The organized meeting could not be reopened.");
}

// Lets the JSON library build a translation from an object, or from an array of exactly three
// texts in the order id, original, translation. A missing key or a value of another type throws.
void from_json(const Json& j, SavedTranslation& t) {
  if (j.is_array()) {
    if (j.size() != 3) throw Json::type_error::create(302, "a translation is three texts", &j);
    t.id = j.at(0).get<std::string>();
    t.original = j.at(1).get<std::string>();
    t.translation = j.at(2).get<std::string>();
    return;
  }
  t.id = j.at("id").get<std::string>();
  t.original = j.at("original").get<std::string>();
  t.translation = j.at("translation").get<std::string>();
}

// Stores translations for the whole transcript or for none of it. Three checks together prove full
// coverage: as many translations as segments, no id twice, and one row changed per translation.
// With segments s1, s2 and s3, the list s1, s1, s2 passes the count but stops at the second s1.
Result<OrderedJson> save_saved_meeting_translations(std::string_view id, std::string_view language,
                                                    const std::vector<SavedTranslation>& translations) {
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  const std::string lang = trim(language);
  if (lang.empty() || utf8_length(lang) > 80) return fail("Choose a translation language (80 characters maximum).");
  if (translations.empty()) return fail("This note has no transcript to translate.");
  {
    // The count and the updates share one transaction, so they judge the same transcript. Returns
    // from this block before the commit leave the changes uncommitted, including rows already
    // updated.
    auto tx = Transaction::begin(*db, Transaction::Mode::Deferred);
    if (!tx) return store_error(tx.error());
    auto count = db->prepare("SELECT COUNT(*) FROM meeting_segments WHERE meeting_id = ?1");
    if (!count) return store_error(count.error());
    count->bind(1, id);
    auto row = count->step();
    if (!row) return store_error(row.error());
    if (!*row || count->int64(0) != static_cast<std::int64_t>(translations.size())) return fail(kTranscriptChanged);
    // Ends the count's read before the updates start on the same table.
    count->reset();
    std::set<std::string, std::less<>> seen;
    for (const auto& t : translations) {
      if (!seen.insert(t.id).second || trim(t.translation).empty())
        return fail("The translation is incomplete. Nothing was saved.");
      // `text = ?4` applies the translation just where the stored text is still the one that was
      // translated. An edited or vanished segment changes no row, and the save stops below. The
      // original is kept as `translated_source` beside the translation.
      if (auto r = db->run("UPDATE meeting_segments SET translation = ?3, translated_source = ?4,\n"
                           "                translated_language = ?5 WHERE meeting_id = ?1 AND segment_id = ?2 AND text = ?4",
                           id, t.id, t.translation, t.original, lang);
          !r)
        return store_error(r.error());
      if (db->changes() != 1) return fail(kTranscriptChanged);
    }
    auto now = meeting_store_now();
    if (!now) return std::move(now).error();
    if (auto r = db->run("UPDATE meetings SET updated_at = ?2 WHERE id = ?1", id, *now); !r) return store_error(r.error());
    if (auto r = tx->commit(); !r) return store_error(r.error());
  }
  return read_back(*db, id, "The translated note could not be reopened.");
}

namespace {

// Beside a meeting's audio while its deletion runs: an exit between the row and the files
// leaves it, and the next start removes what the deleted meeting left.
fs::path deletion_marker(std::string_view id) { return meeting_audio_dir() / fmt::format(".{}.deleting", id); }

// Removes the final recording and its description. A file that is already gone is no error, so
// this can run again after an interrupted deletion.
void remove_meeting_audio(std::string_view id) {
  std::error_code ec;
  fs::remove(meeting_wave_path(id), ec);
  fs::remove(meeting_audio_description_path(id), ec);
}

}  // namespace

// The order matters: marker, row, recorder, files, marker removed. An exit before the row goes
// leaves a whole meeting with a stray marker; an exit after it leaves a marker that leads the next
// cleanup to the files. The answer is false, with the audio untouched, when no meeting has this
// id.
Result<bool> delete_saved_meeting(std::string_view id, MeetingRecorder* recorder) {
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  const bool audio = is_audio_id(id);
  std::error_code ec;
  // An id that is not an audio id must not become part of a file name, so it gets no marker and no
  // file removal. Without the audio folder there is no marker either, and the deletion goes ahead.
  const bool marked = audio && fs::is_directory(meeting_audio_dir(), ec) && write_file_atomic(deletion_marker(id), "", 0600);
  auto unmark = [&] {
    if (marked) fs::remove(deletion_marker(id), ec);
  };
  if (auto r = db->run("DELETE FROM meetings WHERE id = ?1", id); !r) {
    unmark();
    return store_error(r.error());
  }
  if (db->changes() == 0) {
    unmark();
    return false;
  }
  // Closes and deletes the live tracks if this meeting is the one being recorded; a recording of
  // another meeting goes on.
  if (recorder != nullptr) recorder->discard(id);
  if (audio) remove_meeting_audio(id);
  unmark();
  return true;
}

// Gathers the marked ids first and changes the folder afterwards, since removing entries during
// the walk could disturb it. The row decides each case: gone means that the audio goes too,
// present means that just the marker goes. A database failure returns early and keeps the
// remaining markers for a later run.
void finish_cut_off_meeting_deletions() {
  constexpr std::string_view kSuffix = ".deleting";
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing folder sets `ec`, so the loop does not run and the database is never opened.
  for (fs::directory_iterator it(meeting_audio_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with('.') || !name.ends_with(kSuffix)) continue;
    std::string id = name.substr(1, name.size() - 1 - kSuffix.size());
    // The name comes from the disk, so it is checked before it is used to build paths.
    if (is_audio_id(id)) ids.push_back(std::move(id));
  }
  if (ids.empty()) return;
  auto db = open_meetings_db();
  if (!db) {
    log_line("meeting deletions not finished: {}", db.error().message);
    return;
  }
  for (const auto& id : ids) {
    auto st = db->prepare("SELECT 1 FROM meetings WHERE id = ?1");
    if (!st) {
      log_line("meeting deletions not finished: {}", st.error().message);
      return;
    }
    st->bind(1, id);
    auto row = st->step();
    if (!row) {
      log_line("meeting deletions not finished: {}", row.error().message);
      return;
    }
    // A row still there: the exit came before the meeting went, and it stays whole.
    if (!*row) {
      remove_meeting_audio(id);
      log_line("the deletion of meeting {} that the last exit cut off was finished", id);
    }
    // Comes after the audio removal: an exit between the two repeats the work instead of losing
    // track of it.
    fs::remove(deletion_marker(id), ec);
  }
}

Result<std::string> format_meeting_time(Db& db, std::int64_t unix_ms) {
  // Integer division drops the milliseconds: 61,999 becomes 61, one minute and one second past the
  // epoch. The statement is cached because an export runs it once for the start and once per
  // segment.
  auto st = db.cached("SELECT strftime('%Y-%m-%d %H:%M:%S UTC', ?1 / 1000, 'unixepoch')");
  if (!st) return store_error(st.error());
  (*st)->bind(1, unix_ms);
  auto row = (*st)->step();
  if (!row) return store_error(row.error());
  // SQLite's strftime gives NULL for a time outside its range, which ends up here as an error.
  if (!*row || !column_is(**st, 0, ColumnType::text)) return meeting_store_error("the time could not be formed");
  return (*st)->text(0);
}

// JSON is the saved meeting as it stands, indented by two. Markdown and text share the code below
// and differ just in the heading prefixes. The meeting is looked up before the format is checked,
// so an unknown id is reported first.
Result<std::string> export_saved_meeting(std::string_view id, std::string_view format) {
  auto db = open_meetings_db();
  if (!db) return std::move(db).error();
  auto read = read_meeting(*db, id);
  if (!read) return std::move(read).error();
  if (!*read) return fail(kGone);
  const MeetingRecord& m = **read;
  if (format == "json") {
    // `dump` throws on text that is not valid UTF-8; the exception becomes a store error here.
    try {
      return saved_meeting_json(m).dump(2);
    } catch (const Json::exception& e) {
      return meeting_store_error(e.what());
    }
  }
  if (format != "markdown" && format != "text") return fail("Choose Markdown, text, or JSON for export.");
  const bool md = format == "markdown";
  const std::string h1 = md ? "# " : "", h2 = md ? "## " : "";
  auto started = format_meeting_time(*db, m.started_at);
  if (!started) return std::move(started).error();
  std::string out = fmt::format("{}{}\n{}\n\n", h1, m.title, *started);
  if (!m.folder.empty()) out += fmt::format("Folder: {}\n\n", m.folder);
  if (!trim(m.note).empty()) out += h2 + "Notes\n\n" + m.note + "\n\n";
  const OrderedJson& insights = m.insights;
  const std::string overview = insights.is_object() ? insights.value("overview", std::string()) : std::string();
  if (!trim(overview).empty()) out += h2 + "Summary\n\n" + overview + "\n\n";
  for (const auto& [key, title] : {std::pair{"decisions", "Decisions"}, {"actions", "Actions"}, {"highlights", "Highlights"}}) {
    // `insights` is const, and `[]` on a const object requires the key to exist, so `contains` has
    // to come first. An empty list gets no heading.
    if (!insights.is_object() || !insights.contains(key) || !insights[key].is_array() || insights[key].empty()) continue;
    out += fmt::format("{}{}\n\n", h2, title);
    for (const auto& item : insights[key]) {
      std::string ids;
      // Joins the cited segments, so ids s1 and s2 end the line with `[sources: s1, s2]`. The same
      // ids stand in the transcript lines below, which lets a reader trace an item to its source.
      if (item.contains("segmentIds"))
        for (const auto& sid : item["segmentIds"]) ids += (ids.empty() ? "" : ", ") + sid.get<std::string>();
      out += fmt::format("- {} [sources: {}]\n", item.value("text", std::string()), ids);
    }
    out += "\n";
  }
  out += h2 + "Transcript\n\n";
  for (const auto& segment : m.segments) {
    auto at = format_meeting_time(*db, segment.value("startedAt", std::int64_t{0}));
    if (!at) return std::move(at).error();
    out += fmt::format("[{} \u00b7 {}] {}: {}\n", *at, segment.value("id", std::string()), speaker_label(segment),
                       segment.value("text", std::string()));
    const std::string translation = segment.value("translation", std::string());
    if (!translation.empty())
      out += fmt::format("  {}: {}\n", segment.value("translatedLanguage", std::string()), translation);
    out += "\n";
  }
  return out;
}

namespace {

// The pattern for the handlers below: the window check comes before any work, and the job owns its
// arguments because it runs on another thread while this coroutine is suspended.
Task<Result<OrderedJson>> list_meetings(const ipc::Caller& caller, std::string query, std::uint32_t offset,
                                        std::string folder) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  auto job = [query = std::move(query), offset, folder = std::move(folder)] {
    return list_saved_meetings(query, offset, folder);
  };
  auto items = co_await caller.runtime().run_blocking(std::move(job));
  if (!items) co_return std::move(items).error();
  co_return meeting_list_json(*items);
}

Task<Result<OrderedJson>> meeting_folders(const ipc::Caller& caller) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  auto job = [] { return saved_meeting_folders(); };
  auto folders = co_await caller.runtime().run_blocking(std::move(job));
  if (!folders) co_return std::move(folders).error();
  OrderedJson out = OrderedJson::array();
  for (auto& f : *folders) out.push_back(std::move(f));
  co_return out;
}

Task<Result<OrderedJson>> get_meeting(const ipc::Caller& caller, std::string id) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  // The job is a named value: g++ 12 destroys a lambda temporary of a co_await twice.
  auto job = [id = std::move(id)] { return saved_meeting(id); };
  auto meeting = co_await caller.runtime().run_blocking(std::move(job));
  if (!meeting) co_return std::move(meeting).error();
  // An unknown id reaches the window as JSON null, not as an error.
  if (!*meeting) co_return OrderedJson(nullptr);
  co_return std::move(**meeting);
}

Task<Result<OrderedJson>> update_meeting(const ipc::Caller& caller, std::string id, std::string title, std::string note) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  auto job = [id = std::move(id), title = std::move(title), note = std::move(note)] {
    return update_saved_meeting(id, title, note);
  };
  co_return co_await caller.runtime().run_blocking(std::move(job));
}

Task<Result<OrderedJson>> organize_meeting(const ipc::Caller& caller, std::string id, std::string folder, bool pinned) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  auto job = [id = std::move(id), folder = std::move(folder), pinned] { return organize_saved_meeting(id, folder, pinned); };
  co_return co_await caller.runtime().run_blocking(std::move(job));
}

Task<Result<OrderedJson>> save_meeting_translations(const ipc::Caller& caller, std::string id, std::string language,
                                                    std::vector<SavedTranslation> translations) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  auto job = [id = std::move(id), language = std::move(language), translations = std::move(translations)] {
    return save_saved_meeting_translations(id, language, translations);
  };
  co_return co_await caller.runtime().run_blocking(std::move(job));
}

Task<Result<OrderedJson>> delete_meeting(const ipc::Caller& caller, std::string id) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  // Looked up before the job starts and captured as a plain pointer, so the recorder must outlive
  // the job. The deletion accepts null and then skips the live recording.
  MeetingRecorder* recorder = caller.state().find<MeetingRecorder>();
  auto job = [id = std::move(id), recorder] { return delete_saved_meeting(id, recorder); };
  auto deleted = co_await caller.runtime().run_blocking(std::move(job));
  if (!deleted) co_return std::move(deleted).error();
  co_return OrderedJson(*deleted);
}

Task<Result<OrderedJson>> export_meeting(const ipc::Caller& caller, std::string id, std::string format) {
  if (auto allowed = require_meeting_notes_window(caller.label()); !allowed) co_return allowed.error();
  auto job = [id = std::move(id), format = std::move(format)] { return export_saved_meeting(id, format); };
  auto document = co_await caller.runtime().run_blocking(std::move(job));
  if (!document) co_return std::move(document).error();
  co_return OrderedJson(std::move(*document));
}

}  // namespace

// The names in braces pair by position with the handler's parameters after `caller`, so the two
// orders must change together.
void register_library_commands(ipc::CommandRegistry& r) {
  r.async<&list_meetings>("list_meetings", {"query", "offset", "folder"});
  r.async<&meeting_folders>("meeting_folders", {});
  r.async<&get_meeting>("get_meeting", {"id"});
  r.async<&update_meeting>("update_meeting", {"id", "title", "note"});
  r.async<&organize_meeting>("organize_meeting", {"id", "folder", "pinned"});
  r.async<&save_meeting_translations>("save_meeting_translations", {"id", "language", "translations"});
  r.async<&delete_meeting>("delete_meeting", {"id"});
  r.async<&export_meeting>("export_meeting", {"id", "format"});
}

}  // namespace qv::meetings
