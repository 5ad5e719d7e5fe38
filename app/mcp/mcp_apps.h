#pragma once
// MCP apps: the custom URI scheme `quonmcpapp` that serves the frames of MCP apps. No MCP
// app runs in this build, so every request is answered 404 with "This app is not running.".
//
// Thread safety: the handler may run on any thread.

#include "app/ipc/scheme.h"

namespace qv::mcp {

ipc::SchemeHandler mcp_app_scheme();

}  // namespace qv::mcp
