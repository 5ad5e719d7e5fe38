/*
 * Builds the path of the relay socket, in a folder named after the effective user id so that users
 * sharing a base do not collide.
 */
#include "app/platform/relay_place.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/core/local_folder.h"

namespace qv::platform {

std::span<const std::string_view> relay_socket_env() {
  static constexpr std::string_view kNames[] = {"XDG_RUNTIME_DIR", "LOCALAPPDATA", "XDG_STATE_HOME", "HOME"};
  return kNames;
}

std::filesystem::path relay_socket_path() {
  std::filesystem::path base;
  // An empty or relative value is passed over, since the path would then depend on the working
  // directory.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') base = runtime;
  else base = local_app_dir() / "run";
  return base / ("quonvelli-" + std::to_string(::geteuid())) / "relay.sock";
}

}  // namespace qv::platform
