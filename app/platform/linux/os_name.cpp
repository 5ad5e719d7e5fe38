/*
 * Supplies the fixed Linux display name and its lowercase key.
 */
#include "app/platform/os_name.h"

namespace qv::platform {

std::string_view os_display_name() { return "Linux"; }
std::string_view os_key() { return "linux"; }

}  // namespace qv::platform
