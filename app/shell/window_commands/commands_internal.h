#pragma once
// The handlers as registered; the area's tests call some of them directly.

#include <optional>
#include <string>
#include <vector>

#include "app/decision/decision_stats.h"
#include "app/ipc/commands.h"
#include "app/speech/system_audio.h"

namespace qv::shell::window_commands {

Result<OrderedJson> shortcut_set(const ipc::Caller& caller, std::string action, std::optional<std::string> keys);
Result<Json> about_open(const ipc::Caller& caller, std::string name);
Result<Json> open_settings_window(const ipc::Caller& caller, std::optional<std::string> section);
Result<Json> open_workspace_window(const ipc::Caller& caller);
Result<Json> microphone_open_system_settings(const ipc::Caller& caller);
Json request_call(const ipc::Caller& caller, std::string companion_id, std::optional<std::string> conversation_id);
Json open_url(std::string url);
bool open_in_vscode(std::optional<std::string> path);

Result<Json> shared_memory_embedding_result(const ipc::Caller& caller, std::string id,
                                            std::vector<std::vector<double>> vectors, std::optional<std::string> error);
Task<Result<Json>> system_audio_reset(const ipc::Caller& caller, speech::SystemAudioCapture& capture);
Result<OrderedJson> decision_stats(const ipc::Caller& caller, decision::DecisionStats& stats);

Task<Result<Json>> pick_file(const ipc::Caller& caller);
Task<Result<Json>> pick_files(const ipc::Caller& caller);

// Starts `argv` in a session of its own, so it outlives this program; false when it could
// not be started.
bool launch_detached(std::vector<std::string> argv);

}  // namespace qv::shell::window_commands
