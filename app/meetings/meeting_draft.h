#pragma once
// The live meeting's draft on disk: two slot files in the data folder, chosen by the
// parity of the snapshot's revision and written through a temporary file, so an interrupted
// write always leaves the other slot whole.
//
// Thread safety: saves may be called from any thread; the program's `MeetingDraftSaves`
// makes them run one after another. They wait on the disk, so they run on the blocking pool.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::meetings {

inline constexpr std::size_t kMeetingDraftLimit = 12'000'000;

// meeting-draft-a.json and meeting-draft-b.json in the data folder, `a` first.
std::array<std::filesystem::path, 2> meeting_draft_paths();

// The program's one lock over the two slot files, so two saves never write the same slot
// at once.
struct MeetingDraftSaves {
  Mutex mu;  // held over the slot files and their temporaries
};

// Saves the final segments of a snapshot read by `read_listening_snapshot`. A snapshot
// without a meeting id or without a final segment writes nothing and succeeds.
// The temporary file is flushed before it is renamed over the slot.
Result<void> save_meeting_draft_task(MeetingDraftSaves& saves, OrderedJson snapshot);

// The readable draft with the higher revision (`b` on a tie), or none. Files that are missing,
// unreadable or break the record's rules are passed over; temporaries are never read.
std::optional<OrderedJson> read_newest_meeting_draft();

// Deletes both slot files when the newest draft belongs to `meeting_id` (compared exactly);
// otherwise, and on any failure, leaves them.
void discard_meeting_draft_files(std::string_view meeting_id);

}  // namespace qv::meetings
