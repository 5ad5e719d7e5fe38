/*
 * Builds the speech area's shared objects, hands them to the program's module container and
 * registers the commands last, once the objects they work on are in place. `StoredKeys` has to be
 * there already, because the cloud voice is built from it.
 */
#include "app/speech/module.h"

#include <memory>

#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/platform/microphone_privacy.h"
#include "app/settings/stored_keys.h"
#include "app/speech/cloud_voice.h"
#include "app/speech/commands.h"
#include "app/speech/microphone.h"
#include "app/speech/native_speech.h"
#include "app/speech/phonemes.h"
#include "app/speech/system_audio.h"

namespace qv::speech {

void install(extension::Modules& m) {
  const auto* keys = &m.require<settings::StoredKeys>();
  m.manage(std::make_shared<CloudVoice>(cloud_voice_from_env(keys)));
  // The exit ends the capture before the event sink goes (`stop_event_producers`).
  m.manage(std::make_shared<SystemAudioCapture>());
  // Managed before the permissions, which keep a reference to it and do not own it.
  const auto& privacy = m.manage(std::shared_ptr<platform::MicrophonePrivacy>(platform::desktop_microphone_privacy()));
  m.manage(std::make_shared<MicrophonePermissions>(privacy, app_data_dir() / kMicrophoneFile));
  m.manage(std::make_shared<NativeSpeech>(default_native_speech_sources()));
  m.manage(std::make_shared<Phonemes>());
  register_commands(m.commands());
}

}  // namespace qv::speech
