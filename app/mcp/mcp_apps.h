#pragma once
// MCP apps: the custom URI scheme `quonmcpapp` that serves the frames of MCP App interfaces
// from the program's frame cache (app_frames.h).
//
// Thread safety: the handler may run on any thread.

#include "app/ipc/scheme.h"

namespace qv::mcp {

ipc::SchemeHandler mcp_app_scheme();

}  // namespace qv::mcp
