#include "app/mcp/mcp_apps.h"

namespace qv::mcp {

Task<ipc::SchemeResponse> serve_mcp_app_scheme(ipc::SchemeRequest) {
  ipc::SchemeResponse out;
  out.status = 404;
  out.content_type = "text/plain; charset=utf-8";
  out.body = "This app is not running.";
  co_return out;
}

}  // namespace qv::mcp
