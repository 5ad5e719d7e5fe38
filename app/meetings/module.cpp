/*
 * Wires the meetings area into the program at installation. The transcript state is created first
 * because the mention observer keeps a pointer to it, and the recorder is shared between the
 * program and the audio tap.
 */
#include "app/meetings/module.h"

#include <memory>

#include "app/extension/modules.h"
#include "app/meetings/commands.h"
#include "app/meetings/meeting_audio.h"
#include "app/meetings/meeting_draft.h"
#include "app/meetings/meeting_library.h"
#include "app/meetings/mention_block.h"
#include "app/meetings/transcript_state.h"
#include "app/settings/settings.h"
#include "app/speech/system_audio.h"

namespace qv::meetings {

void install(extension::Modules& m) {
  auto& transcript = m.manage(std::make_shared<TranscriptState>(m.require<settings::Shared>().settings()));
  m.add_observer(meetings_mention_observer(&transcript, m.runtime()));
  m.manage(std::make_shared<MeetingDraftSaves>());
  auto recorder = std::make_shared<MeetingRecorder>();
  m.manage(recorder);
  // The system-audio capture records every chunk into the meeting's system track.
  auto tap = std::make_shared<speech::MeetingAudioTap>();
  // The callback holds its own share of the recorder, so the recorder lives at least as long as
  // the tap can call it.
  tap->record = [recorder](std::string_view session, std::span<const float> samples) {
    recorder->append("system", session, samples);
  };
  m.manage(std::move(tap));
  register_commands(m.commands());
  // Registered for the phase before recovery; the step has nothing to keep alive, so it returns an
  // empty pointer.
  m.at_start([](const extension::StartContext&) -> Result<std::shared_ptr<void>> {
    finish_cut_off_meeting_deletions();
    return std::shared_ptr<void>();
  }, extension::StartPhase::before_recovery);
}

}  // namespace qv::meetings
