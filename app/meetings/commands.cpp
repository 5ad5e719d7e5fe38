/*
 * Answers the front end's calls about meeting drafts and meeting audio, and registers the area's
 * commands. The handlers here check the label of the calling window before they touch a draft or a
 * recording, then hand the work to the draft functions, the recorder or the audio reader. Failures
 * come back as error results, and a JSON null means either done or nothing found. Registration
 * also decides where a handler runs: file work goes to the blocking pool, either through
 * sync_blocking or, for saving a draft, through a job the coroutine awaits.
 */
#include "app/meetings/commands.h"

#include <memory>

#include "app/async/runtime.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/live_assist.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_draft.h"
#include "app/meetings/meeting_library.h"
#include "app/meetings/meeting_mentions.h"
#include "app/meetings/meeting_save.h"
#include "app/meetings/meeting_summary.h"
#include "app/meetings/transcript.h"
#include "app/meetings/transcript_state.h"
#include "app/meetings/window_checks.h"
#include "app/speech/commands.h"

namespace qv::meetings {

Task<Result<OrderedJson>> save_meeting_draft(const ipc::Caller& caller, ipc::UniqueKeyOrderedObject snapshot) {
  // The argument is read before the window is checked, so a malformed snapshot gets the reader's
  // error whichever window sent it.
  auto read = read_snapshot_argument("save_meeting_draft", snapshot);
  if (!read) co_return std::move(read).error();
  if (caller.label() != "island") co_return fail("Only the island can save a live meeting draft.");
  auto* saves = caller.state().find<MeetingDraftSaves>();
  if (saves == nullptr) co_return fail("The meeting draft is unavailable.");
  // Shared ownership lets copies of the job refer to one snapshot without copying the JSON, and
  // lets the non-mutable lambda move it out. The job may therefore run only once. It also holds
  // saves as a plain pointer, so that object must outlive the job.
  auto owned = std::make_shared<OrderedJson>(std::move(*read));
  auto job = [saves, owned] { return save_meeting_draft_task(*saves, std::move(*owned)); };
  auto saved = co_await caller.runtime().run_blocking(std::move(job));
  if (!saved) co_return std::move(saved).error();
  co_return OrderedJson(nullptr);
}

Result<OrderedJson> load_meeting_draft(const ipc::Caller& caller) {
  if (caller.label() != "island") return fail("Only the island can load a live meeting draft.");
  auto newest = read_newest_meeting_draft();
  // Having no draft is a normal answer, not an error.
  if (!newest) return OrderedJson(nullptr);
  return std::move(*newest);
}

Result<OrderedJson> discard_meeting_draft(const ipc::Caller& caller, std::string meeting_id) {
  if (caller.label() != "island") return fail("Only the island can discard a live meeting draft.");
  // The answer is null whether or not the id matched a draft, so the caller cannot tell from it if
  // files were removed.
  discard_meeting_draft_files(meeting_id);
  return OrderedJson(nullptr);
}

Result<OrderedJson> meeting_audio_begin(const ipc::Caller& caller, MeetingRecorder& recorder, std::string meeting_id,
                                        std::string session_id) {
  if (auto allowed = require_meeting_audio_window(caller.label()); !allowed) return allowed.error();
  // The recorder's own error goes to the caller unchanged, so a refused start is visible to the
  // front end.
  if (auto begun = recorder.begin(meeting_id, session_id); !begun) return begun.error();
  return OrderedJson(nullptr);
}

Result<OrderedJson> meeting_audio_push(const ipc::Caller& caller, MeetingRecorder& recorder,
                                       const ipc::RawRequest& request) {
  if (auto allowed = require_meeting_audio_window(caller.label()); !allowed) return allowed.error();
  // The body holds nothing but samples, so the session id travels in a header. Only its presence
  // is tested here, and the recorder gets it as sent.
  auto session = request.header("x-session");
  if (!session) return fail("Invalid meeting session.");
  auto samples = speech::read_audio_body(request);
  if (!samples) return samples.error();
  // The limit counts decoded samples, not bytes, and a batch of exactly kMaxMicrophoneBatch
  // passes. The append comes last, so a refused request adds nothing to the track.
  if (samples->size() > kMaxMicrophoneBatch) return fail("The microphone batch is too large to record.");
  recorder.append("mic", *session, *samples);
  return OrderedJson(nullptr);
}

Result<OrderedJson> meeting_audio_discard(const ipc::Caller& caller, MeetingRecorder& recorder, std::string meeting_id) {
  if (auto allowed = require_meeting_audio_window(caller.label()); !allowed) return allowed.error();
  recorder.discard(meeting_id);
  return OrderedJson(nullptr);
}

Result<OrderedJson> meeting_audio_info(const ipc::Caller& caller, std::string meeting_id) {
  // Reading is open to more windows than recording: the transcript and workspace windows pass here
  // as well as the island.
  if (caller.label() != "island" && !is_transcript_or_workspace_window(caller.label()))
    return fail("This window cannot read meeting audio.");
  auto info = read_meeting_audio_info(meeting_id);
  if (!info) return OrderedJson(nullptr);
  return std::move(*info);
}

// The listed names are the JSON keys of a handler's arguments in parameter order, after the caller
// and the recorder, which are not named. Swapping "meetingId" and "sessionId" would still compile,
// as both are strings. meeting_audio_push lists none because it takes the raw request.
void register_commands(ipc::CommandRegistry& r) {
  r.sync<&publish_transcript>("publish_transcript", {"snapshot"});
  r.sync<&transcript_snapshot>("transcript_snapshot");
  r.sync<&open_transcript_window>("open_transcript_window", {"notes", "note"});
  r.sync<&transcript_action>("transcript_action", {"action"});
  r.async<&save_meeting_draft>("save_meeting_draft", {"snapshot"});
  // The two draft files are read on the blocking pool, never on the thread that delivers calls.
  r.sync_blocking<&load_meeting_draft>("load_meeting_draft");
  r.sync_blocking<&discard_meeting_draft>("discard_meeting_draft", {"meetingId"});
  // The recorder's tracks and folder are disk work too.
  r.sync_blocking<&meeting_audio_begin>("meeting_audio_begin", {"meetingId", "sessionId"});
  r.sync_blocking<&meeting_audio_push>("meeting_audio_push");
  r.sync_blocking<&meeting_audio_discard>("meeting_audio_discard", {"meetingId"});
  r.sync_blocking<&meeting_audio_info>("meeting_audio_info", {"meetingId"});
  r.async<&save_meeting>("save_meeting", {"title", "note"});
  r.async<&meeting_generate_insights>("meeting_generate_insights", {"id"});
  r.async<&meeting_generate_current_insights>("meeting_generate_current_insights", {"id"});
  r.sync<&meeting_current_insights>("meeting_current_insights", {"id"});
  register_library_commands(r);
  register_question_commands(r);
  register_live_assist_commands(r);
}

}  // namespace qv::meetings
