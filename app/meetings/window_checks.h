#pragma once
// Which windows may call the meeting commands. Each command checks its caller itself, after
// its arguments are read and before anything else; labels compare whole, byte for byte.
//
// Thread safety: stateless.

#include <string_view>

#include "app/core/result.h"

namespace qv::meetings {

// The meetings window or the workspace that embeds it.
bool is_transcript_or_workspace_window(std::string_view label);
// Saved meetings: the meetings window and the workspace only.
Result<void> require_meeting_notes_window(std::string_view label);
// The live snapshot and the timeline: the island, and with `island_only` false the meetings
// window and the workspace too.
Result<void> require_transcript_command_window(std::string_view label, bool island_only);
// Recording meeting audio: the island only.
Result<void> require_meeting_audio_window(std::string_view label);
// Live assistance: the island only.
Result<void> require_island_window(std::string_view label);

}  // namespace qv::meetings
