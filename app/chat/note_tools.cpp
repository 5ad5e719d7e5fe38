#include "app/chat/note_tools.h"

#include <memory>
#include <string>

#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/background/task_control_tool.h"
#include "app/chat/chat.h"
#include "app/chat/goal_pause.h"
#include "app/chat/remember_tool.h"
#include "app/chat/wiki_tool.h"
#include "app/core/log.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"

namespace qv::chat {

namespace {

// The program's live settings; settings.json is read only before they exist.
settings::Settings live_settings(ipc::StateRegistry& state) {
  auto* shared = state.find<settings::Shared>();
  return shared != nullptr ? shared->settings() : settings::load_settings();
}

// The start queue and the program's controls may be managed after the tools, so they are
// looked up when a call comes.
background::TaskControlTool task_control_services(ipc::StateRegistry* state, std::shared_ptr<Chat> chat,
                                                  std::shared_ptr<background::PauseRequests> pauses,
                                                  AsyncRuntime* runtime) {
  background::TaskControlTool tool;
  tool.runtime = runtime;
  tool.queue = [state] { return state->find<background::StartQueue>(); };
  tool.controls = [state] { return state->find<background::BackgroundControls>(); };
  tool.pauses = std::move(pauses);
  tool.put_waiting_text = [chat](std::string key, std::string text, std::uint64_t now) {
    chat->threads.put_waiting_text(key, WaitingText{"", std::move(text), now});
  };
  tool.paused_all = [state] { return live_settings(*state).paused_all; };
  tool.pause_goal = [chat](ipc::EventSink* events, const background::BackgroundTask& stopped,
                           background::StartQueue& queue) {
    pause_goal_after_stop(*chat, events, stopped.conversation_id, background_work_alive(queue.tasks()));
  };
  tool.log = [](std::string_view line) { append_app_log(line); };
  return tool;
}

}  // namespace

void install_note_tools(extension::Modules& m) {
  // The chat is managed until exit; the families only borrow it.
  auto chat = std::shared_ptr<Chat>(std::shared_ptr<void>(), &m.require<Chat>());
  auto& state = m.state();
  auto* registries = m.find<background::BackgroundRegistries>();
  auto pauses = registries != nullptr
                    ? std::shared_ptr<background::PauseRequests>(std::shared_ptr<void>(), &registries->pauses)
                    : std::make_shared<background::PauseRequests>();
  m.add_family(remember_tool_family(chat, m.find<settings::Shared>(), m.runtime()));
  m.add_family(background::task_control_tool_family(task_control_services(&state, chat, pauses, m.runtime())));
  m.add_family(wiki_tool_family(chat, m.runtime()));
  m.manage(std::move(pauses));
}

}  // namespace qv::chat
