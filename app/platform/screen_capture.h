#pragma once
// Pictures of the screen for computer use: a rectangle of the virtual desktop as RGBA, 8 bits
// a channel, rows top to bottom, alpha opaque. The X11 source reads the root window.
//
// Thread safety: one source per thread; each capture is one request to the server.

#include <cstdint>
#include <memory>
#include <vector>

#include "app/core/result.h"

namespace qv::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const RgbaImage&) const = default;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The rectangle in screen pixels; a failure with a sentence when it does not lie on the
  // screen or the server cannot be read.
  virtual Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) = 0;
};

// The root window of `display_name` (nullptr: $DISPLAY); fails without a display.
Result<std::unique_ptr<ScreenCapture>> open_x11_screen_capture(const char* display_name = nullptr);

}  // namespace qv::platform
