#pragma once
// The microphone permission of the program's own windows: `microphone_set_allowed` and
// `microphone_access`. The pages record the microphone in their web views; whether a page
// may use it is the web view's decision for the page's origin, which this build keeps for
// the run on the headless windows' record, and the system's consent, which here is a
// key-value record of the three consent places that answers "unknown" until one is set.
//
// Thread safety: every member may be called from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::speech {

// The origin of the pages every window shows.
inline constexpr std::string_view kWindowOrigin = "http://tauri.localhost";

// The three consent places, read in this order.
inline constexpr std::string_view kConsentPlaces[] = {
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPackaged"};

class MicrophonePermissions {
 public:
  // The web view's stored decision for an origin: "allowed", "blocked", or "ask" without one.
  std::string app_permission(std::string_view origin) const EXCLUDES(mu_);
  void set_app_permission(std::string_view origin, bool allowed) EXCLUDES(mu_);

  // A consent place's "Value"; absent when unset or longer than 31 characters (the
  // 64-byte buffer of the read).
  std::optional<std::string> read_consent_value(std::string_view place) const EXCLUDES(mu_);
  void set_consent_value(std::string_view place, std::string value) EXCLUDES(mu_);
  // "blocked" when any present value is "Deny" in any case, "allowed" when some value is
  // present, else "unknown".
  std::string system_permission() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, bool, std::less<>> app_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> consent_ GUARDED_BY(mu_);
};

Result<void> is_microphone_window(std::string_view label);

// {"app","system"} for the calling window, or the window rule's sentence.
Result<OrderedJson> microphone_access(std::string_view window, const MicrophonePermissions& permissions);
Result<void> microphone_set_allowed(std::string_view window, MicrophonePermissions& permissions, bool allowed);

void register_microphone_commands(ipc::CommandRegistry& registry);

}  // namespace qv::speech
