#include "app/chat/note_tools.h"

#include <memory>
#include <string>

#include "app/background/commands.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/background/task_control_tool.h"
#include "app/chat/chat.h"
#include "app/chat/remember_tool.h"
#include "app/chat/wiki_tool.h"
#include "app/core/log.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"

namespace qv::chat {

namespace {

// The start queue, the program's controls and the steering may be managed after the tools,
// so they are looked up when a call comes.
background::TaskControlTool task_control_services(ipc::StateRegistry* state,
                                                  std::shared_ptr<background::PauseRequests> pauses,
                                                  AsyncRuntime* runtime) {
  background::TaskControlTool tool;
  tool.runtime = runtime;
  tool.state = state;
  tool.pauses = std::move(pauses);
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
  m.add_family(background::task_control_tool_family(task_control_services(&state, pauses, m.runtime())));
  m.add_family(wiki_tool_family(chat, m.runtime()));
  m.manage(std::move(pauses));
}

}  // namespace qv::chat
