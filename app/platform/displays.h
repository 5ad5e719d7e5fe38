#pragma once
// The displays of the desktop and the mouse pointer, in physical pixels of the virtual
// desktop. The X11 source reads the monitors through XRandR and the pointer through the
// core protocol; the scripted source answers whatever a test told it.
//
// Without an X display (no DISPLAY, or the server cannot be reached) the X11 source reports
// no displays and no pointer; the first such failure in the process logs one line.
//
// Thread safety: every member of both sources may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::platform {

struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

struct DisplayInfo {
  std::optional<std::string> name;  // the output's name ("DP-1"); none when the server gives none
  std::int32_t x = 0;               // top-left corner of the full display
  std::int32_t y = 0;
  std::uint32_t width = 0;          // full size, not the work area
  std::uint32_t height = 0;
  DisplayRect work_area;            // the part not taken by panels; the full rectangle when unknown
  double scale_factor = 1.0;        // physical pixels per logical pixel
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

struct PointerState {
  double x = 0;
  double y = 0;
  bool left = false;    // buttons held down now
  bool middle = false;
  bool right = false;
  bool operator==(const PointerState&) const = default;
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // Every display in the server's order; a failure when the list cannot be read. An empty
  // list is a valid answer (no X display).
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // The pointer and its buttons; none when it cannot be read.
  virtual std::optional<PointerState> pointer() = 0;
  // False when there is no display server to ask and none will come: nothing can be read
  // until the program starts again (the X11 source never reconnects).
  virtual bool reachable() = 0;

  // The list and the pointer, as `displays()` and `pointer()` answer them. Where the list is
  // read from the server again, the X11 source asks for the pointer with it, in one round
  // trip instead of two.
  struct Reading {
    Result<std::vector<DisplayInfo>> displays;
    std::optional<PointerState> pointer;
  };
  virtual Reading displays_and_pointer() {
    auto list = displays();
    return {std::move(list), pointer()};
  }
};

// The clock the X11 source ages its display list by; tests pass their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// How long the X11 source answers its last display list while no event reports a change: the
// cursor poll asks on every tick, and listing costs round trips to the server.
inline constexpr std::chrono::milliseconds kDisplayListAge{500};

// The X11 source for `display_name` (nullptr: $DISPLAY). Never null: without a reachable
// server it answers an empty list and no pointer. The list is read again when RandR reports
// a change of the screen, its outputs or CRTCs, when the root window's work area
// (_NET_WORKAREA, _NET_CURRENT_DESKTOP) or resources (RESOURCE_MANAGER, for Xft.dpi) change,
// or once it is `kDisplayListAge` old (setting a RandR monitor sends no event). The desktop
// scale and the work area themselves are read again only when the root window says so.
std::unique_ptr<DisplaySource> open_x11_display_source(const char* display_name = nullptr, SteadyNow now = {});

// Answers what it was last given. A list failure is scripted with fail_displays.
class ScriptedDisplaySource final : public DisplaySource {
 public:
  void set_displays(std::vector<DisplayInfo> displays);
  void fail_displays(std::string message);
  void set_pointer(std::optional<PointerState> pointer);
  void set_reachable(bool reachable);
  // How often `pointer` was asked, and how often the list and the pointer together.
  std::uint64_t pointer_reads() const;
  std::uint64_t joint_reads() const;

  Result<std::vector<DisplayInfo>> displays() override;
  std::optional<PointerState> pointer() override;
  bool reachable() override;
  Reading displays_and_pointer() override;

 private:
  mutable qv::Mutex mu_;
  std::vector<DisplayInfo> displays_ GUARDED_BY(mu_);
  std::optional<std::string> display_error_ GUARDED_BY(mu_);
  std::optional<PointerState> pointer_ GUARDED_BY(mu_);
  bool reachable_ GUARDED_BY(mu_) = true;
  std::uint64_t pointer_reads_ GUARDED_BY(mu_) = 0;
  std::uint64_t joint_reads_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::platform
