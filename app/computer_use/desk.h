#pragma once
// What one `computer_use` call reaches: the desktop, pictures of the screen, input, the
// accessibility tree, the process-wide slots, the clock and the application log. The module
// fills it with the X11 sources; tests fill it with recordings where a display cannot show
// what they need.
//
// Thread safety: the services are shared by every call and each member is safe from any
// blocking thread; a `Desk` belongs to one call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/computer_use/capture_plan.h"
#include "app/computer_use/element_tree.h"
#include "app/computer_use/observation.h"
#include "app/computer_use/picture.h"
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

struct ComputerUseServices {
  std::function<Result<std::shared_ptr<platform::DesktopPlatform>>()> desktop;
  std::function<Result<std::unique_ptr<platform::ScreenCapture>>()> screen;
  platform::InputFactory input;
  // Kept for the process: the owner of the clipboard serves what it placed until replaced.
  std::function<Result<std::shared_ptr<platform::Clipboard>>()> clipboard;
  std::shared_ptr<ElementTree> elements;
  std::shared_ptr<CaptureSlots> slots = std::make_shared<CaptureSlots>();
  std::shared_ptr<UnchangedRecord> unchanged = std::make_shared<UnchangedRecord>();
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::string_view)> log;
};

// The services of one call with its desktop open.
struct Desk {
  const ComputerUseServices& services;
  platform::DesktopPlatform& desktop;

  CaptureSlots& slots() const { return *services.slots; }
  ElementTree& elements() const { return *services.elements; }
  SettleWait settle_wait() const { return services.wait; }
  SettleClock clock() const { return {services.now, services.wait}; }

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
