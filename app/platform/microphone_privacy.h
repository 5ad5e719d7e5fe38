#pragma once
// The desktop's own switch for microphone access, which holds for every program. On Linux it
// is GNOME's privacy setting (`disable-microphone` of "org.gnome.desktop.privacy"), read
// through GSettings, whose library is loaded at the first read; without that schema the
// desktop has no such switch and the answer is unknown.
//
// Thread safety: `access` may be called from any thread.

#include <cstdint>
#include <memory>

namespace qv::platform {

enum class MicrophoneSwitch : std::uint8_t { allowed, blocked, unknown };

class MicrophonePrivacy {
 public:
  virtual ~MicrophonePrivacy() = default;
  virtual MicrophoneSwitch access() const = 0;
};

std::unique_ptr<MicrophonePrivacy> desktop_microphone_privacy();

}  // namespace qv::platform
