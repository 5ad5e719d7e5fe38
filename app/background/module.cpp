/*
 * Connects the background tasks to the rest of the program: it fetches the start queue, the
 * controls and the registries, requests the ports they read through, and adds the task titles
 * service.
 */
#include "app/background/module.h"

#include "app/background/commands.h"
#include "app/background/ports.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/background/task_titles.h"
#include "app/background/tasks.h"
#include "app/extension/modules.h"
#include "app/tools/tools.h"

namespace qv::background {

void install(extension::Modules& m) {
  StartQueue& queue = m.require<StartQueue>();
  m.need(queue.ports.hooks);
  m.need(queue.ports.routines);
  m.need(m.require<BackgroundControls>().oversight);
  auto& registries = m.require<BackgroundRegistries>();
  // The queue keeps a plain pointer, so the registries must outlive its use of them.
  queue.ports.registries = &registries;
  m.need(registries.check_back_looks);
  m.need(registries.origin_reports);
  // A task holds the companion's devices from its first call on them until its run ends.
  registries.computer_claims = &m.require<tools::ToolsState>().core.claims();
  m.manage<tools::BackgroundTaskTitles>(std::make_shared<TaskTitles>(m.require<TasksStore>(), m.runtime()));
}

}  // namespace qv::background
