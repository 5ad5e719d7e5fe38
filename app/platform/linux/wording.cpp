#include "app/platform/wording.h"

namespace qv::platform {

const PlatformWording& platform_wording() {
  static constexpr PlatformWording kLinux{
      .system = "Linux",
      .session_to_unlock = "your Linux session",
      .passwordless_account = "Set a password for this account (passwd in a terminal) to unlock the vault.",
      .account_check = "the PAM check",
      .account_check_code = "code",
      .vault_opener = "the password of the Linux account",
      .sound_settings = "the sound settings of PulseAudio or PipeWire",
      .sound_capture = "PulseAudio",
      .window_keeper = "The window manager",
      .window_list = "the panel or the window list",
      .links = "Symbolic links",
      .accessibility = "AT-SPI",
  };
  return kLinux;
}

}  // namespace qv::platform
