// Screen pictures from the X root window. XGetImage is loaded with the connection's library,
// like the rest of Xlib; the pixels are read through the visual's colour masks.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "app/platform/linux/x11_connection.h"
#include "app/platform/screen_capture.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

struct CaptureApi {
  decltype(&::XGetImage) get_image = nullptr;
};

Result<CaptureApi> load_capture_api() {
  auto x = SharedLibrary::open(x11::kX11Library);
  if (!x) return fail(fmt::format("{} could not be loaded: {}", x11::kX11Library, x.error().message));
  CaptureApi api;
  if (!x->resolve("XGetImage", api.get_image))
    return fail(fmt::format("{} could not be loaded: it has no XGetImage", x11::kX11Library));
  return api;
}

const Result<CaptureApi>& capture_api() {
  static const Result<CaptureApi> loaded = load_capture_api();
  return loaded;
}

// The 8-bit value of one colour channel of a pixel.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long value = (pixel & mask) >> shift;
  const unsigned long top = mask >> shift;
  return static_cast<std::uint8_t>(top == 255 ? value : value * 255 / top);
}

class X11Capture final : public ScreenCapture {
 public:
  X11Capture(x11::DisplayPtr d, const CaptureApi& api) : d_(std::move(d)), api_(api) {}

  Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) override {
    Display* d = d_.get();
    if (width == 0 || height == 0 || width > std::numeric_limits<std::uint16_t>::max() ||
        height > std::numeric_limits<std::uint16_t>::max())
      return Error(fmt::format("The screen cannot be captured at {}x{}.", width, height));
    XImage* image = nullptr;
    const bool refused = x11::request_failed(d, [&] {
      image = api_.get_image(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    });
    if (refused || image == nullptr) {
      if (image != nullptr) XDestroyImage(image);
      return Error(fmt::format("The screen could not be read at {}, {} ({}x{}): it lies outside the screen.", x, y,
                               width, height));
    }
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::uint8_t* to = out.rgba.data();
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                        image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (std::uint32_t row = 0; row < height; ++row) {
      const auto* line = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t{row} * image->bytes_per_line;
      for (std::uint32_t col = 0; col < width; ++col, to += 4) {
        if (direct) {
          const std::uint8_t* px = line + std::size_t{col} * 4;  // B, G, R, unused
          to[0] = px[2];
          to[1] = px[1];
          to[2] = px[0];
        } else {
          const unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
          to[0] = channel(pixel, image->red_mask);
          to[1] = channel(pixel, image->green_mask);
          to[2] = channel(pixel, image->blue_mask);
        }
        to[3] = 255;
      }
    }
    XDestroyImage(image);
    return out;
  }

 private:
  x11::DisplayPtr d_;
  const CaptureApi& api_;
};

}  // namespace

Result<std::unique_ptr<ScreenCapture>> open_x11_screen_capture(const char* display_name) {
  x11::DisplayPtr d = x11::open_display(display_name);
  if (!d) return Error("There is no X display to capture.");
  const auto& api = capture_api();
  if (!api) return api.error();
  return std::unique_ptr<ScreenCapture>(new X11Capture(std::move(d), *api));
}

}  // namespace qv::platform
