#pragma once
// Speech in the running program: the ElevenLabs voice with the stored key, the system-audio
// capture, the microphone permissions, the on-device speech and the phoneme models, and the
// area's front-end commands.

namespace qv::extension {
class Modules;
}

namespace qv::speech {

void install(extension::Modules& modules);

}  // namespace qv::speech
