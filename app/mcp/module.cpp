#include "app/mcp/module.h"

#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/mcp/app_frames.h"
#include "app/mcp/config.h"
#include "app/mcp/import.h"
#include "app/settings/credentials.h"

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

// The file's text as it is, unparsed: the settings page shows what the user wrote.
Result<std::string> config_get(const ipc::Caller& caller) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings can read MCP configuration.");
  return read_mcp_config(app_data_dir());
}

Result<OrderedJson> import_preview(const ipc::Caller& caller) {
  return mcp_import_preview(caller.label(), import_places_from_environment());
}

Result<std::vector<std::string>> import_apply(const ipc::Caller& caller, settings::Credentials& credentials,
                                              std::vector<std::string> chosen) {
  auto added = mcp_import_apply(caller.label(), chosen, import_places_from_environment(), credentials);
  if (added && !added->empty()) caller.events().emit_all("mcp-config-changed", OrderedJson());
  return added;
}

}  // namespace

void install(extension::Modules& m) {
  // It reads the stored document, so it runs off the thread that delivers commands.
  m.commands().sync_blocking<&open_frame>("mcp_app_frame", {"request"});
  m.commands().sync_blocking<&config_get>("mcp_config_get");
  // The import reads the agents' files and writes mcp.json and the credential store.
  m.commands().sync_blocking<&import_preview>("mcp_import_preview");
  m.commands().sync_blocking<&import_apply>("mcp_import_apply", {"chosen"});
}

}  // namespace qv::mcp
