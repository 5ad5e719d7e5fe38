#include "app/platform/installer.h"

namespace qv::platform {

// Linux has no Windows Installer; its programs come from the distribution's packages.
Result<int> unpack_installer(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("Windows Installer packages cannot be unpacked on this system.");
}

}  // namespace qv::platform
