#include "app/mcp/module.h"

#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/mcp/app_frames.h"

namespace qv::mcp {
namespace {

Result<OrderedJson> open_frame(const ipc::Caller& caller, FrameRequest request) {
  if (caller.label() != "workspace" && caller.label() != "island")
    return fail("Only a chat can show a connector's interface.");
  auto frame = app_frame_cache().open(request, app_data_dir() / "mcp-apps");
  if (!frame) return std::move(frame).error();
  OrderedJson answer = OrderedJson::object();
  answer["id"] = frame->id;
  answer["partition"] = frame->partition;
  return answer;
}

}  // namespace

void install(extension::Modules& m) {
  // It reads the stored document, so it runs off the thread that delivers commands.
  m.commands().sync_blocking<&open_frame>("mcp_app_frame", {"request"});
}

}  // namespace qv::mcp
