#pragma once
// Where the relay socket lives, on its own (only the C library and the local folder), so that
// the hook program looks for the socket exactly where the desktop program serves it.
//
// Thread safety: stateless; each call reads the environment again and creates nothing.

#include <filesystem>
#include <span>
#include <string_view>

namespace qv::platform {

// `$XDG_RUNTIME_DIR/quonvelli-{uid}/relay.sock`, or `{local}/run/quonvelli-{uid}/relay.sock`
// (`local_app_dir`) when the variable is unset or not absolute, with the effective uid.
std::filesystem::path relay_socket_path();

// The environment variables `relay_socket_path` reads, which a program that starts the hook
// program with a cleared environment must pass on for it to find the socket.
std::span<const std::string_view> relay_socket_env();

}  // namespace qv::platform
