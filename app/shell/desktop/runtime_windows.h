#pragma once
// The four windows that setup builds hidden and keeps for the whole run ("settings",
// "transcript", "workspace", "secure-login"), and the preparation of the island window
// that the configuration created.

#include <array>
#include <optional>
#include <string_view>

#include "app/core/result.h"

namespace qv::shell::desktop {

class Desktop;

struct RuntimeWindowSpec {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool capture_excluded = false;
};

const std::array<RuntimeWindowSpec, 4>& runtime_window_specs();

// The browser arguments every window's web view gets.
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// Builds one window hidden and centred on the primary display; fails when the shell has no
// such window.
Result<void> build_runtime_window(const Desktop& d, const RuntimeWindowSpec& spec);
// Builds the four in order: a failed "settings" window is logged ("settings window failed:
// {}") and skipped, any other failure ends with its error.
Result<void> build_runtime_windows(const Desktop& d);

// The page-load handler: a page that finished loading in a hidden window puts its web view
// to rest.
void rest_hidden_page(const Desktop& d, std::string_view label);

// Restores stealth mode at start; on failure logs "Stealth could not be restored: {}" and
// keeps stealth off in the cached settings (saved when the file can be written).
void restore_stealth(const Desktop& d);

// Gives the island the no-activate and tool-window styles, places it expanded on
// `screen`, shows it or hides it to rest, then expands the block and sets its polling.
void prepare_island(const Desktop& d, std::string_view screen, bool visible);

}  // namespace qv::shell::desktop
