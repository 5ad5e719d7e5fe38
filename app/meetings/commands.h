#pragma once
// The meetings area's front-end commands: the live transcript, its timeline actions and the
// meeting drafts, the meeting's audio recording.

#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::meetings {

void register_commands(ipc::CommandRegistry& registry);

// Island only: reads the snapshot, then saves its draft on the blocking pool.
Task<Result<OrderedJson>> save_meeting_draft(const ipc::Caller& caller, ipc::UniqueKeyOrderedObject snapshot);
// Island only: the newest draft, or null.
Result<OrderedJson> load_meeting_draft(const ipc::Caller& caller);
// Island only: removes both drafts when the newest belongs to `meeting_id`.
Result<OrderedJson> discard_meeting_draft(const ipc::Caller& caller, std::string meeting_id);

class MeetingRecorder;

// Island only: opens or continues the meeting's recording and admits the capture session.
Result<OrderedJson> meeting_audio_begin(const ipc::Caller& caller, MeetingRecorder& recorder, std::string meeting_id,
                                        std::string session_id);
// Island only: microphone samples (raw little-endian floats) of the session in `x-session`.
Result<OrderedJson> meeting_audio_push(const ipc::Caller& caller, MeetingRecorder& recorder,
                                       const ipc::RawRequest& request);
// Island only: ends and deletes the recording of exactly that meeting.
Result<OrderedJson> meeting_audio_discard(const ipc::Caller& caller, MeetingRecorder& recorder, std::string meeting_id);
// Island and the meetings windows: {durationMs, peaks, path} of a final recording, or null.
Result<OrderedJson> meeting_audio_info(const ipc::Caller& caller, std::string meeting_id);

}  // namespace qv::meetings
