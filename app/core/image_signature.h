#pragma once
// What kind of picture a run of bytes is, by its opening signature alone: the four types a
// model is shown. A declared type is only believed when the bytes agree with it.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// "image/png" (the 8-byte PNG signature), "image/jpeg" (FF D8 FF), "image/gif" ("GIF87a" or
// "GIF89a"), "image/webp" ("RIFF" with "WEBP" at byte 8), or none.
std::optional<std::string> sniff_image_mime(std::string_view bytes);

}  // namespace qv
