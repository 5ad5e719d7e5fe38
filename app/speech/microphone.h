#pragma once
// The microphone permission of the program's own windows: `microphone_set_allowed` and
// `microphone_access`. The pages record the microphone in their web views; whether a page
// may use it is the web view's decision for the page's origin, which this build keeps in the
// data folder as the web view profile would (`kMicrophoneFile`), and the desktop's own
// microphone switch (`platform::MicrophonePrivacy`).
//
// Thread safety: every member may be called from any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"
#include "app/platform/microphone_privacy.h"

namespace qv::speech {

// The origin of the pages every window shows.
inline constexpr std::string_view kWindowOrigin = "http://tauri.localhost";

// The stored decisions in the data folder: {"origin": true | false}.
inline constexpr std::string_view kMicrophoneFile = "microphone-permissions.json";

class MicrophonePermissions {
 public:
  // `system` answers the desktop's own switch; it outlives the permissions. With a `file`, the
  // decisions stored there are read now and every change is written there; without one they
  // last for the run. While the file cannot be read, an origin without a decision since reads
  // "unknown" (and is logged), not "ask".
  explicit MicrophonePermissions(const platform::MicrophonePrivacy& system, std::filesystem::path file = {});

  // The web view's stored decision for an origin: "allowed", "blocked", "ask" without one, or
  // "unknown" when the stored decisions could not be read.
  std::string app_permission(std::string_view origin) const EXCLUDES(mu_);
  // Stores the decision, in the file first: when that write fails nothing changes. Disk work:
  // call it off the I/O threads.
  Result<void> set_app_permission(std::string_view origin, bool allowed) EXCLUDES(mu_);

  // The desktop's switch: "allowed", "blocked" or "unknown".
  std::string system_permission() const;

 private:
  const platform::MicrophonePrivacy& system_;
  const std::filesystem::path file_;
  mutable Mutex mu_;
  std::map<std::string, bool, std::less<>> app_ GUARDED_BY(mu_);
  std::optional<std::string> unreadable_ GUARDED_BY(mu_);  // why the file could not be read
};

Result<void> is_microphone_window(std::string_view label);

// {"app","system"} for the calling window, or the window rule's sentence.
Result<OrderedJson> microphone_access(std::string_view window, const MicrophonePermissions& permissions);
Result<void> microphone_set_allowed(std::string_view window, MicrophonePermissions& permissions, bool allowed);

void register_microphone_commands(ipc::CommandRegistry& registry);

}  // namespace qv::speech
