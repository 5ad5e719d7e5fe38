#pragma once
// What the running platform calls the things a person meets in the program's sentences. A
// sentence keeps its shape on every platform and names this platform's own thing: on Windows
// the Windows account, Windows Hello, Windows Sound Settings, WASAPI and the taskbar; on
// Linux the account checked through PAM, the sound server (PulseAudio, or PipeWire's
// PulseAudio server), the window manager and AT-SPI in place of UI Automation.
//
// Thread safety: constants.

#include <string_view>

namespace qv::platform {

struct PlatformWording {
  // "this {} account", "Your {} session is locked.", "{} could not verify this account.",
  // "The {} credential prompt failed."
  std::string_view system;
  // "Unlock {} first, then the vault."
  std::string_view session_to_unlock;
  // The second sentence after "This account has no {system} password."
  std::string_view passwordless_account;
  // "vault: {} for {user} failed with {} {code} (attempt n of 3)": the check and its code.
  std::string_view account_check;
  std::string_view account_check_code;
  // "... the vault is locked: it opens only at the computer, with {}, so ..."
  std::string_view vault_opener;
  // "select an output in {}: "
  std::string_view sound_settings;
  // "{} playback capture stopped", "Could not start {} loopback capture", ...
  std::string_view sound_capture;
  // "{} did not let \"{title}\" come to the front: click it in {} instead"
  std::string_view window_keeper;
  std::string_view window_list;
  // "{} are not authorized transcript sources": the links a folder may hold.
  std::string_view links;
  // "{} did not start", "{} is unavailable: ...": the service computer use reads the
  // windows' elements through.
  std::string_view accessibility;
};

// The running platform's wording.
const PlatformWording& platform_wording();

}  // namespace qv::platform
