#include "app/checkins/module.h"

#include "app/background/tasks.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/checkins/island.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/task_checkins.h"
#include "app/extension/modules.h"
#include "app/settings/settings.h"

namespace qv::checkins {

void install(extension::Modules& m) {
  auto& services = m.require<CheckinServices>();
  auto& shared = m.require<settings::Shared>();
  auto& chat = m.require<chat::Chat>();
  auto& commands = m.require<chat::ChatCommandsState>();
  commands.task_ended = [services = &services, shared = &shared, chat = &chat](const background::BackgroundTask& task,
                                                                                std::string_view status) {
    raise_checkin_event(*services, *shared, *chat, task, status);
  };
  m.add_observer(reply_ready_observer(services, shared, chat));
}

}  // namespace qv::checkins
