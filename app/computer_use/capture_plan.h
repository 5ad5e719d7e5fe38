#pragma once
// What a capture looks at and how its image maps back to the screen: the target the model
// names becomes a plan (monitor, rectangle, the windows its element list describes), the
// plan a geometry (image size and scale), and the geometry of the latest capture turns the
// model's image pixels into screen pixels. A zoom is planned against that same geometry.
//
// Thread safety: `plan_capture` runs on the caller's thread and may bring a window forward;
// `CaptureSlots` holds each slot behind its own lock, held only while a value is copied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/computer_use/action.h"
#include "app/computer_use/windows.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/platform/desktop.h"

namespace qv::computer_use {

struct CaptureTarget {
  enum class Kind { front_window, screen, app };
  Kind kind = Kind::front_window;
  std::optional<std::uint64_t> display;  // screen: the monitor's index
  std::string name;                      // app: trimmed, letter case kept
  bool operator==(const CaptureTarget&) const = default;
};

// No app: the front window; "screen" or "desktop" in any case: the screen; else that app.
CaptureTarget capture_target_of(const ComputerAction& action);

struct CaptureWindowEntry {
  std::string title;
  std::string app_name;
  std::string tag;  // "on top", "front", "minimized", "taskbar" or empty
  WindowHandle handle = 0;
  bool targeted = false;
  bool chromium = false;
  bool operator==(const CaptureWindowEntry&) const = default;
};

struct CapturePlan {
  std::optional<WindowHandle> window;  // an app target's window
  std::vector<CaptureWindowEntry> listed;
  std::string label;                   // "screen" or "window:{handle}"
  std::optional<WindowHandle> front_window;
  std::optional<std::string> front_text;  // "\"{title}\" ({app})"
  DisplayInfo monitor;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool region = false;
  WindowRect rect;  // with `region`: the captured window's rectangle, clipped to its monitor
};

struct CaptureGeometry {
  std::optional<WindowHandle> window;
  double scale = 1;  // screen pixels per image pixel
  std::optional<WindowRect> rect;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  bool operator==(const CaptureGeometry&) const = default;
};

// Waits for a window brought forward to settle; tests pass one that only records.
using SettleWait = std::function<void(std::chrono::milliseconds)>;

// The plan of `target`, or the sentence why there is none ("no window matches ...", "... is
// off screen", "no monitor"). An app target's window is brought forward first.
Result<CapturePlan> plan_capture(const CaptureTarget& target, platform::DesktopPlatform& desktop, const SettleWait& wait);

// At most 1280 pixels on the longer side, never enlarged.
CaptureGeometry capture_geometry(const CapturePlan& plan);

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The screen point of an image point of `latest`; the point unchanged without a capture.
ScreenPoint map_image_point(const std::optional<CaptureGeometry>& latest, std::int32_t x, std::int32_t y);

// The part of the latest capture a zoom shows: the clamped image rectangle and the screen
// rectangle to take, relative to its monitor's origin.
struct ZoomPlan {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  DisplayInfo monitor;
  std::int32_t x = 0;  // relative to the monitor
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<ZoomPlan> plan_zoom(const std::optional<CaptureGeometry>& latest, const ComputerAction& action,
                           const std::vector<DisplayInfo>& monitors);

struct ZoomSize {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const ZoomSize&) const = default;
};
// The picture enlarged by min(1280 / its longer side, 3).
ZoomSize zoom_size(std::uint32_t width, std::uint32_t height);
// The report of a zoom: what it shows and how its points map back to the latest capture.
std::string zoom_text(const ZoomPlan& plan, ZoomSize size);

// One line of an element list with the ref it names.
struct ElementLine {
  std::uint32_t ref = 0;
  std::string text;
  bool operator==(const ElementLine&) const = default;
};

// The element list of the latest capture taken without `find`, with the front window of its
// plan; later observations compare theirs with it.
struct LatestElementTree {
  std::vector<ElementLine> lines;
  std::optional<WindowHandle> front_window;
};

// The process-wide memory of captures: what observations capture again, and the geometry
// every later coordinate and zoom refers to. Empty at start; the last writer wins.
class CaptureSlots {
 public:
  std::optional<CaptureTarget> last_capture_target() const;
  void set_last_capture_target(CaptureTarget target);
  std::optional<CaptureGeometry> latest_capture() const;
  void set_latest_capture(CaptureGeometry geometry);
  ScreenPoint image_to_screen(std::int32_t x, std::int32_t y) const;
  std::optional<LatestElementTree> latest_element_tree() const;
  void set_latest_element_tree(LatestElementTree tree);

 private:
  mutable Mutex target_mu_;
  std::optional<CaptureTarget> target_ GUARDED_BY(target_mu_);
  mutable Mutex capture_mu_;
  std::optional<CaptureGeometry> capture_ GUARDED_BY(capture_mu_);
  mutable Mutex tree_mu_;
  std::optional<LatestElementTree> tree_ GUARDED_BY(tree_mu_);
};

}  // namespace qv::computer_use
