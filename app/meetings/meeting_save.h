#pragma once
// Saving the meeting in progress: its final segments, answers and note go into `meetings.db`
// in one transaction guarded by the snapshot's revision; then its recording becomes one WAVE
// file and its draft goes.
//
// Thread safety: `save_meeting_snapshot` opens its own connection; it waits on the disk, so it
// runs on the blocking pool.

#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/call.h"
#include "app/meetings/meeting_records.h"

namespace qv::meetings {

class MeetingRecorder;
class TranscriptState;

// `snapshot` in the listening record's written form. `recorder` may be null (no recording).
Result<MeetingRecord> save_meeting_snapshot(const OrderedJson& snapshot, std::string_view title, std::string_view note,
                                            MeetingRecorder* recorder);

// The meetings window and the workspace: saves a copy of the live snapshot.
Task<Result<OrderedJson>> save_meeting(const ipc::Caller& caller, TranscriptState& state, std::string title,
                                       std::string note);

}  // namespace qv::meetings
