#pragma once
// What one `computer_use` call reaches: the desktop, pictures of the screen, input, the
// accessibility tree, the process-wide slots, the clock and the application log. The module
// serves the X11 sources; tests serve recordings where a display cannot show what they need.
//
// Thread safety: the services are shared by every call and each member is safe from any
// blocking thread; a `Desk` belongs to one call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/time_source.h"
#include "app/computer_use/capture_plan.h"
#include "app/computer_use/element_tree.h"
#include "app/computer_use/input.h"
#include "app/computer_use/observation.h"
#include "app/computer_use/picture.h"
#include "app/core/log.h"
#include "app/core/result.h"
#include "app/platform/clipboard.h"
#include "app/platform/desktop.h"
#include "app/platform/desktop_input.h"
#include "app/platform/screen_capture.h"

namespace qv::computer_use {

// One call's outcome: the report, and at most one PNG.
struct ComputerUseResult {
  std::string text;
  std::optional<std::vector<std::uint8_t>> image;
};

// {"error": sentence}, no image.
ComputerUseResult computer_use_error(std::string_view sentence);

// `sentence` without its closing full stop, to stand inside a sentence of the report.
std::string_view without_full_stop(std::string_view sentence);

// Where a call's desktop, pictures of the screen and clipboard come from. Each member may
// be called from any blocking thread at once.
class DeskSources {
 public:
  virtual ~DeskSources() = default;
  virtual Result<std::shared_ptr<platform::DesktopPlatform>> desktop() const = 0;
  virtual Result<std::unique_ptr<platform::ScreenCapture>> screen() const = 0;
  // Kept for the process: the owner of the clipboard serves what it placed until replaced.
  virtual Result<std::shared_ptr<platform::Clipboard>> clipboard() const = 0;
};

struct ComputerUseServices {
  std::shared_ptr<const DeskSources> sources;
  platform::InputFactory input;
  std::shared_ptr<ElementTree> elements;
  std::shared_ptr<CaptureSlots> slots = std::make_shared<CaptureSlots>();
  std::shared_ptr<UnchangedRecord> unchanged = std::make_shared<UnchangedRecord>();
  // The settle waits and pauses between input steps block the calling thread.
  const TimeSource* time = &system_time();
  const LogSink* log = &app_log();
  // Raised once the program is on its way out: every call still running stops at its next
  // character, key or step.
  std::shared_ptr<StopSignal> leaving = std::make_shared<StopSignal>();
};

// The services of one call with its desktop open.
struct Desk {
  const ComputerUseServices& services;
  platform::DesktopPlatform& desktop;
  const StopSignal* stop = nullptr;  // the turn's; null: none

  // Whether the turn was stopped or the program is leaving: nothing more is to be sent.
  bool stopped() const { return (stop != nullptr && stop->requested()) || services.leaving->requested(); }
  StopCheck stop_check() const {
    return [this] { return stopped(); };
  }

  CaptureSlots& slots() const { return *services.slots; }
  ElementTree& elements() const { return *services.elements; }
  const TimeSource& clock() const { return *services.time; }
  // The pauses of the input steps, on the clock.
  SettleWait settle_wait() const {
    return [time = services.time](std::chrono::milliseconds d) { time->wait(d); };
  }
  // The clipboard of a paste, opened when one is tried.
  ClipboardSource clipboard() const {
    return [sources = services.sources] { return sources->clipboard(); };
  }

  Result<CapturePlan> plan(const CaptureTarget& target) const;
  // The plan's rectangle as the screen shows it now.
  Result<Picture> picture(const CapturePlan& plan) const;
  // The element lines of the plan's windows; a sparse tree of a Chromium window is asked
  // once more after 700 ms when no `find` was given.
  Result<TreeReply> snapshot(const CapturePlan& plan, const CaptureGeometry& geometry,
                             const std::optional<std::string>& find) const;
  bool is_front_window(WindowHandle window) const;
};

// The desktop's element tree through AT-SPI when this process names a session or
// accessibility bus; without one the accessibility library ends the process, so the tree
// then answers "UI Automation is unavailable: there is no session bus" instead.
std::shared_ptr<ElementTree> desktop_element_tree(platform::DesktopSource desktop);

// The picture at the geometry's image size (the capture resize), PNG-encoded, after the
// unchanged rule saw its hash under `label`; `held` tells whether the rule held it back.
struct SentPicture {
  std::optional<std::vector<std::uint8_t>> png;
  bool held = false;
};
SentPicture prepare_picture(const Picture& picture, const CaptureGeometry& geometry, const std::string& label,
                            UnchangedRecord& unchanged, bool may_hold);

}  // namespace qv::computer_use
