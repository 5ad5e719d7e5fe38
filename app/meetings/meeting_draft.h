#pragma once
// The live meeting's draft on disk: two slot files in the data folder, chosen by the
// parity of the snapshot's revision and written through a temporary file, so an interrupted
// write always leaves the other slot whole.
//
// Thread safety: saves may be called from any thread; the program's `MeetingDraftSaves`
// makes them run one after another. They wait on the disk, so they run on the blocking pool.

#include <array>
#include <filesystem>
#include <mutex>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::meetings {

inline constexpr std::size_t kMeetingDraftLimit = 12'000'000;

// meeting-draft-a.json and meeting-draft-b.json in the data folder, `a` first.
std::array<std::filesystem::path, 2> meeting_draft_paths();

// The program's one lock over the two slot files, so two saves never write the same slot
// at once.
struct MeetingDraftSaves {
  std::mutex mu;  // guards the slot files and their temporaries
};

// Saves the final segments of a snapshot read by `read_listening_snapshot`. A snapshot
// without a meeting id or without a final segment writes nothing and succeeds.
Result<void> save_meeting_draft_task(MeetingDraftSaves& saves, OrderedJson snapshot);

}  // namespace qv::meetings
