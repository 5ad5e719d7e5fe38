#pragma once
// A QR code (level M, the smallest version that holds the text) as an SVG image at least
// 220 pixels wide, with a quiet zone of four modules.

#include <optional>
#include <string>
#include <string_view>

namespace qv::channels {

// None when the text does not fit into a QR code.
std::optional<std::string> qr_svg(std::string_view payload);

}  // namespace qv::channels
