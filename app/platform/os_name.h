#pragma once
// The operating system this build runs on, as a person reads it and as the guide names it.

#include <string_view>

namespace qv::platform {

std::string_view os_display_name();  // "Linux"
std::string_view os_key();           // "linux"

}  // namespace qv::platform
