/*
 * Names a picture's type by its first bytes, checking the length before each comparison.
 */
#include "app/core/image_signature.h"

namespace qv {

std::optional<std::string> sniff_image_mime(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (b.size() >= 8 && b.substr(0, 8) == kPng) return "image/png";
  if (b.size() < 3) return std::nullopt;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() < 6) return std::nullopt;
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which differs per file, so they are skipped.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace qv
