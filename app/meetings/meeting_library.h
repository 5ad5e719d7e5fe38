#pragma once
// The saved meetings as the meetings window browses and edits them: pages of 50 with search
// and folder filters, the folder list, one meeting in full, title and note, folder and pin,
// a translation of the whole transcript at once, deletion with the audio, and the export as
// Markdown, plain text or JSON.
//
// Thread safety: every operation opens its own connection and blocks; run them on the
// blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/ipc/commands.h"

namespace qv::meetings {

class MeetingRecorder;

inline constexpr std::int64_t kMeetingPageSize = 50;

struct MeetingListItem {
  std::string id;
  std::string title;
  std::string preview;
  std::int64_t started_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t segment_count = 0;
  std::string folder;
  bool pinned = false;
  bool has_summary = false;
  std::int64_t duration_ms = 0;
};
OrderedJson meeting_list_json(const std::vector<MeetingListItem>& items);

// The LIKE pattern of a search text, with "\" as the escape character.
std::string meeting_search_pattern(std::string_view trimmed);

Result<std::vector<MeetingListItem>> list_saved_meetings(std::string_view query, std::uint32_t offset,
                                                         std::string_view folder);
Result<std::vector<std::string>> saved_meeting_folders();
Result<std::optional<OrderedJson>> saved_meeting(std::string_view id);

Result<OrderedJson> update_saved_meeting(std::string_view id, std::string_view title, std::string_view note);
Result<OrderedJson> organize_saved_meeting(std::string_view id, std::string_view folder, bool pinned);

struct SavedTranslation {
  std::string id;
  std::string original;
  std::string translation;
};
// An element of the translations argument: {id, original, translation} (other keys ignored)
// or an array of those three texts.
void from_json(const Json& j, SavedTranslation& t);

Result<OrderedJson> save_saved_meeting_translations(std::string_view id, std::string_view language,
                                                    const std::vector<SavedTranslation>& translations);
// Whether a meeting was deleted; its recording in progress and its audio files go with it.
// A marker beside the audio says the deletion runs until the files are gone.
Result<bool> delete_saved_meeting(std::string_view id, MeetingRecorder* recorder);
// At start: the audio files of each meeting whose deletion the last exit cut off after its
// row went are removed; a meeting whose row is still there keeps them.
void finish_cut_off_meeting_deletions();

// "2024-05-01 13:45:10 UTC" for Unix milliseconds, formed by the store's engine.
Result<std::string> format_meeting_time(Db& db, std::int64_t unix_ms);
// The meeting as a "markdown", "text" or "json" document.
Result<std::string> export_saved_meeting(std::string_view id, std::string_view format);

void register_library_commands(ipc::CommandRegistry& registry);

}  // namespace qv::meetings
