/*
 * Puts the check-in services into the managed state and connects them to the desktop. An adapter
 * over the window registry answers whether the workspace is in front. It keeps only a pointer to
 * the state, asks again on each call, and answers false while no windows are managed.
 */
#include "app/program/checkins_wiring.h"

#include <memory>

#include "app/checkins/island.h"
#include "app/shell/windows.h"

namespace qv::program {
namespace {

// The windows are managed after the start state; looked up when asked.
class WorkspaceWindow final : public checkins::WorkspaceFront {
 public:
  explicit WorkspaceWindow(const ipc::StateRegistry& state) : state_(&state) {}
  bool workspace_in_front() const override {
    auto* windows = state_->find<shell::Windows>();
    if (windows == nullptr) return false;
    auto workspace = windows->get("workspace");
    return workspace && workspace->visible && workspace->focused;
  }

 private:
  const ipc::StateRegistry* state_;
};

}  // namespace

Result<void> manage_checkins(ipc::StateRegistry& state) {
  auto services = std::make_shared<checkins::CheckinServices>();
  // An aliasing pointer lets the store be found under its own type while sharing ownership of the
  // whole services object.
  if (auto r = state.manage(std::shared_ptr<checkins::CheckinsStore>(services, &services->store)); !r) return r;
  services->notifications = platform::x11_notification_state();
  services->idle = platform::x11_idle_time();
  services->front = std::make_shared<WorkspaceWindow>(state);
  return state.manage(std::move(services));
}

}  // namespace qv::program
