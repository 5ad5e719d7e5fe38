#include "app/mcp/mcp_apps.h"

namespace qv::mcp {

ipc::SchemeHandler mcp_app_scheme() { return ipc::fixed_not_found("This app is not running."); }

}  // namespace qv::mcp
