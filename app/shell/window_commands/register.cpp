#include "app/shell/window_commands/commands_internal.h"
#include "app/shell/window_commands/inbox.h"
#include "app/shell/window_commands/window_commands.h"

namespace qv::shell::window_commands {

// Commands that wait for a launched program or copy a file are blocking ones: they keep
// the delivering thread free for the others.
void register_commands(ipc::CommandRegistry& r) {
  r.sync<&shortcut_set>("shortcut_set", {"action", "keys"});
  r.sync_blocking<&about_open>("about_open", {"name"});
  r.sync<&open_settings_window>("open_settings_window", {"section"});
  r.sync<&open_workspace_window>("open_workspace_window");
  r.sync_blocking<&microphone_open_system_settings>("microphone_open_system_settings");
  r.sync<&request_call>("request_call", {"companionId", "conversationId"});
  r.sync_blocking<&open_url>("open_url", {"url"});
  r.sync_blocking<&open_in_vscode>("open_in_vscode", {"path"});

  r.sync<&shared_memory_embedding_result>("shared_memory_embedding_result", {"id", "vectors", "error"});
  r.async<&system_audio_reset>("system_audio_reset");
  r.sync<&decision_stats>("decision_stats");

  r.sync_blocking("ingest_file", {"path"}, [](const ipc::Caller& caller, std::string path) {
    return ingest_file(caller.label(), path);
  });
  r.sync_blocking("ingest_paste", {"name", "dataBase64"}, [](const ipc::Caller& caller, std::string name, std::string data) {
    return ingest_paste(caller.label(), name, data);
  });
  r.sync("list_inbox_files", {}, [](const ipc::Caller& caller) { return list_inbox_files(caller.label()); });
  r.sync("read_inbox_text", {"path"}, [](const ipc::Caller& caller, std::string path) {
    return read_inbox_text(caller.label(), path);
  });
  r.async<&save_inbox_file>("save_inbox_file", {"path"});

  r.async<&pick_file>("pick_file");
  r.async<&pick_files>("pick_files");
}

}  // namespace qv::shell::window_commands
