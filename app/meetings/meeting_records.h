#pragma once
// A saved meeting as the meeting commands handle it, read from its two tables, and the pieces
// that saving compares with the live meeting. Every operation uses its caller's connection.
//
// Thread safety: stateless; a connection is used by one thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::meetings {

struct MeetingRecord {
  std::string id;
  std::string title;
  std::string note;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::int64_t updated_at = 0;
  OrderedJson segments = OrderedJson::array();  // TimelineSegment objects, written form
  OrderedJson answers = OrderedJson::array();   // MeetingAnswer objects, written form
  std::string folder;
  bool pinned = false;
  OrderedJson insights;  // MeetingInsights, written form
  std::int64_t duration_ms = 0;
};

// The meeting, none when no meeting has the id, or the store's sentence.
Result<std::optional<MeetingRecord>> read_meeting(Db& db, std::string_view id);
// {id, title, note, startedAt, endedAt, updatedAt, segments, answers, folder, pinned,
// insights, durationMs}.
OrderedJson saved_meeting_json(const MeetingRecord& meeting);

// An `answers_json` text as a list of answers in their written form, or the reader's complaint.
Result<OrderedJson> read_stored_answers(std::string_view text);

Result<std::optional<std::int64_t>> meeting_revision(Db& db, std::string_view id);

struct StoredTranslation {
  std::string text, translation, translated_source, translated_language;
};
Result<std::map<std::string, StoredTranslation, std::less<>>> stored_segment_translations(Db& db, std::string_view id);

// The six fields by which saving tells whether a stored transcript changed.
struct TranscriptRow {
  std::string segment_id;
  std::string source;
  std::int64_t started_at = 0;
  std::string text;
  std::string speaker_ids;  // compact JSON
  std::string speaker_name;
  bool operator==(const TranscriptRow&) const = default;
};
Result<std::vector<TranscriptRow>> stored_transcript_rows(Db& db, std::string_view id);
// Rows of segments in their written form, sorted as the store reads them back.
std::vector<TranscriptRow> transcript_rows_of(const OrderedJson& segments);

// The speaker numbers of a stored `speaker_ids` text: unsigned 32-bit numbers, or none at all
// when the text is not such a list.
OrderedJson stored_speaker_ids(std::string_view text);

// True when every segment of `first` has a final counterpart in `second` with the same id,
// text, speaker ids and speaker name; order and extra segments of `second` do not matter.
bool transcript_unchanged(const OrderedJson& first, const OrderedJson& second);

// Checks `insights` against the stored transcript, writes them with the time and reads the
// meeting back; nothing is written when the meeting is gone or the summary does not fit it.
Result<MeetingRecord> store_meeting_insights(Db& db, std::string_view id, const OrderedJson& insights);

struct MeetingText {
  std::string title;
  std::string note;
};
// The trimmed title ("Untitled meeting" when blank, at most 160 characters) and the note (at
// most 200,000 characters), or the sentence that refuses one.
Result<MeetingText> validate_meeting_text(std::string_view title, std::string_view note);

}  // namespace qv::meetings
