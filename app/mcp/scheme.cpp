/*
 * Answers interface frame requests from the shared frame cache, passing an empty host when the
 * header is absent.
 */
#include "app/mcp/mcp_apps.h"

#include "app/mcp/app_frames.h"

namespace qv::mcp {

ipc::SchemeHandler mcp_app_scheme() {
  return [](ipc::SchemeRequest request) -> Task<ipc::SchemeResponse> {
    const auto host = request.headers.find("host");
    co_return app_frame_cache().serve(request.path, host == request.headers.end() ? "" : host->second);
  };
}

}  // namespace qv::mcp
