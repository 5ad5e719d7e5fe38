#pragma once
// MCP apps: the custom URI scheme `quonmcpapp` that serves the frames of MCP apps. No MCP
// app runs in this build, so every request is answered 404 with "This app is not running.".
//
// Thread safety: the handler may run on any thread.

#include "app/async/runtime.h"
#include "app/ipc/server.h"

namespace qv::mcp {

Task<ipc::SchemeResponse> serve_mcp_app_scheme(ipc::SchemeRequest request);

}  // namespace qv::mcp
