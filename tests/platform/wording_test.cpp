// The running platform's words for the sentences a person reads: none names a thing only
// Windows has, and each names what this platform has in its place.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/platform/wording.h"

namespace qv::platform {
namespace {

// Words a Linux user should never meet: Windows' own parts and settings.
constexpr std::string_view kWindowsOnly[] = {
    "Windows",  "WASAPI",   "Credential Manager", "registry", "Registry", "WebView2", "Hello",
    "taskbar",  "LogonUser", "UI Automation", "reparse",           "Sound Settings", "Control Panel", "PowerShell",
};

TEST(PlatformWording, NamesWhatLinuxHasAndNothingOnlyWindowsHas) {
  const PlatformWording& w = platform_wording();
  struct Case {
    const char* sentence;
    std::string_view words;
    std::string_view says;
  } cases[] = {
      {"That password did not match this {} account.", w.system, "Linux"},
      {"Unlock {} first, then the vault.", w.session_to_unlock, "Linux session"},
      {"This account has no Linux password. {}", w.passwordless_account, "passwd"},
      {"vault: {} for {user} failed with ...", w.account_check, "PAM"},
      {"... failed with {} {code}", w.account_check_code, "code"},
      {"it opens only at the computer, with {}, so ...", w.vault_opener, "password of the Linux account"},
      {"select an output in {}: ", w.sound_settings, "PulseAudio or PipeWire"},
      {"{} playback capture stopped", w.sound_capture, "PulseAudio"},
      {"{} did not let \"...\" come to the front", w.window_keeper, "window manager"},
      {"click it in {} instead", w.window_list, "window list"},
      {"{} are not authorized transcript sources", w.links, "Symbolic links"},
      {"{} did not start", w.accessibility, "AT-SPI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_NE(c.words.find(c.says), std::string_view::npos) << c.words;
    for (std::string_view windows : kWindowsOnly) EXPECT_EQ(c.words.find(windows), std::string_view::npos) << c.words;
  }
}

}  // namespace
}  // namespace qv::platform
