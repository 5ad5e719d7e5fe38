/*
 * Gives the command interface two functions that reach the desktop and the background start queue.
 * The desktop is looked up at each call, the queue once during wiring.
 */
#include "app/program/interface_hooks.h"

#include "app/background/start_queue.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/interface/interface.h"

namespace qv::program {

void wire_interface_hooks(ipc::StateRegistry& state) {
  auto* iface = state.find<shell::interface::InterfaceState>();
  if (!iface) return;
  auto* registry = &state;
  iface->reposition_windows = [registry](const std::string& screen) {
    if (auto* desktop = registry->find<shell::desktop::Desktop>()) shell::desktop::reposition_windows(*desktop, screen);
  };
  // A queue managed after this point is not seen, and the function below then does nothing.
  auto* starts = state.find<background::StartQueue>();
  iface->start_queued_background_tasks = [starts](ipc::EventSink& events) {
    if (!starts) return;
    background::StartServices services;
    services.task_changed = [&events](const background::BackgroundTask& task) {
      background::emit_background_task_changed(events, task);
    };
    background::start_queued_background_tasks(*starts, services);
  };
}

}  // namespace qv::program
