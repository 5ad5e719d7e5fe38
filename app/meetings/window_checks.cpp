/*
 * Decides from the calling window's label alone whether a meeting command may go on, returning ok
 * or a fixed sentence for the refusal.
 */
#include "app/meetings/window_checks.h"

namespace qv::meetings {

bool is_transcript_or_workspace_window(std::string_view label) { return label == "transcript" || label == "workspace"; }

Result<void> require_meeting_notes_window(std::string_view label) {
  if (is_transcript_or_workspace_window(label)) return ok();
  return fail("Only the transcription window can manage meeting notes.");
}

// The island passes either way. "transcript" and "workspace" pass only when `island_only` is
// false, and any other label is refused in both cases.
Result<void> require_transcript_command_window(std::string_view label, bool island_only) {
  if (label == "island" || (!island_only && is_transcript_or_workspace_window(label))) return ok();
  return fail("This window is not allowed to access the transcript command.");
}

Result<void> require_meeting_audio_window(std::string_view label) {
  if (label == "island") return ok();
  return fail("Only the island can record meeting audio.");
}

Result<void> require_island_window(std::string_view label) {
  if (label == "island") return ok();
  return fail("Only the island can request live meeting assistance.");
}

}  // namespace qv::meetings
