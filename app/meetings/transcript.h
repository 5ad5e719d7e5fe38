#pragma once
// The live transcript's commands: the island publishes its whole listening record, the
// meetings window and the workspace read it and are told of each newer one
// (`transcript-changed`), the meetings window is brought forward on the meeting in progress or
// a saved note, and its timeline actions are relayed to the island (`transcript-action`).
//
// Thread safety: the commands may run on any thread; they meet at the lock of `TranscriptState`.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/call.h"

namespace qv::meetings {

class TranscriptState;

// Notes longer than this many characters reach `meeting-note-open` cut.
inline constexpr std::size_t kOpenNoteLimit = 200'000;

// The `snapshot` argument of `command` read by the listening record's rules; a key given twice
// at any depth is refused too. Failures are the shell's argument error.
Result<OrderedJson> read_snapshot_argument(std::string_view command, const ipc::UniqueKeyOrderedObject& snapshot);

Result<OrderedJson> publish_transcript(const ipc::Caller& caller, TranscriptState& state,
                                       ipc::UniqueKeyOrderedObject snapshot);
Result<OrderedJson> transcript_snapshot(const ipc::Caller& caller, TranscriptState& state);
Result<OrderedJson> open_transcript_window(const ipc::Caller& caller, std::optional<bool> notes,
                                           std::optional<std::string> note);
Result<OrderedJson> transcript_action(const ipc::Caller& caller, ipc::UniqueKeyOrderedObject action);

}  // namespace qv::meetings
