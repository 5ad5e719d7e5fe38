#pragma once
// Meeting summaries: the transcript is cut into sections, a model summarises them three at a
// time, and the merged, de-duplicated summary is checked against the transcript before anyone
// sees it. A saved meeting stores its summary; the meeting in progress keeps its last one in
// memory until it is saved.
//
// Thread safety: the run registry and the kept current summary are process-wide, each behind
// its own lock, held only to look or to swap, never during a model request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/call.h"
#include "app/meetings/summary_model.h"

namespace qv::settings {
struct Settings;
}
namespace qv {
class Db;
}

namespace qv::meetings {

class TranscriptState;

// The name a segment is shown under in texts for a model.
std::string speaker_label(const OrderedJson& segment);
// The sentence that fixes the language of what a model writes about a meeting.
std::string meeting_language_instruction(std::string_view language_code);
// The system text of every summary request of a run.
std::string meeting_summary_system_text(std::string_view language_code);

// The transcript as sections of "[id] label: chunk\n" lines; at most `limit` + 1 are built,
// so a caller can tell that there are too many without cutting the whole transcript.
std::vector<std::string> meeting_summary_sections(const OrderedJson& segments, std::size_t limit = 12);

// A section reply with its code fences removed, read as a summary, or none when unusable.
std::optional<OrderedJson> read_section_reply(std::string_view reply);

// The section summaries merged in order: overviews joined by blank lines, lists appended,
// repeated items (by lower-cased text) of one list dropped, each list cut to 12.
OrderedJson merge_section_summaries(const std::vector<OrderedJson>& sections);

// Summarises `segments` (TimelineSegment objects) with progress events to every window;
// stores nothing.
Task<Result<OrderedJson>> summarize_meeting_segments(ipc::EventSink& events, SummaryModel& model,
                                                     AsyncRuntime& runtime, settings::Settings settings,
                                                     std::string meeting_id, std::string title,
                                                     OrderedJson segments);

// The kept summary of the meeting in progress.
struct CurrentMeetingSummary {
  std::string meeting_id;
  OrderedJson segments = OrderedJson::array();
  OrderedJson insights;
};

// Saving: when the kept summary belongs to `meeting_id` and still covers `segments`, stores it
// with the saved meeting while holding the kept summary's lock; nothing happens otherwise.
Result<void> carry_current_summary(Db& db, std::string_view meeting_id, const OrderedJson& segments);

// Replaces the kept summary (whatever meeting it was of) with `entry`.
void keep_current_meeting_summary(CurrentMeetingSummary entry);

// The meetings windows: summarises a saved meeting and stores the summary.
Task<Result<OrderedJson>> meeting_generate_insights(const ipc::Caller& caller, std::string id);
// The island and the meetings windows: the summary of the meeting in progress, reused while
// its transcript has not changed.
Task<Result<OrderedJson>> meeting_generate_current_insights(const ipc::Caller& caller, TranscriptState& state,
                                                            std::string id);
// The kept summary of the meeting in progress, or null when it no longer covers the transcript.
Result<OrderedJson> meeting_current_insights(const ipc::Caller& caller, TranscriptState& state, std::string id);

}  // namespace qv::meetings
