#pragma once
// Pictures of the screen as computer use handles them: RGBA at 8 bits a channel, resized for
// the model (a triangle filter for captures, Catmull-Rom for zooms) and encoded as PNG.
// Plain functions; no state.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/platform/screen_capture.h"

namespace qv::computer_use {

// Rows top to bottom, 4 bytes a pixel, as the screen capture gives it.
using Picture = platform::RgbaImage;

enum class ResizeFilter { triangle, catmull_rom };

// The picture at `width` x `height` (each at least 1); the picture itself when it already has
// that size. A picture whose buffer is shorter than its size says resizes as blank.
Picture resize_picture(const Picture& picture, std::uint32_t width, std::uint32_t height, ResizeFilter filter);

// Lossless RGBA PNG; none when the picture cannot be encoded (no pixels, a short buffer).
std::optional<std::vector<std::uint8_t>> encode_png(const Picture& picture);

}  // namespace qv::computer_use
