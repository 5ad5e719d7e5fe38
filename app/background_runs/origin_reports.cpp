#include "app/background_runs/origin_reports.h"

#include "app/approvals/control.h"
#include "app/async/runtime.h"
#include "app/background/registries.h"
#include "app/background/commands.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/channels/dispatcher.h"
#include "app/channels/registries.h"
#include "app/companions/companions.h"
#include "app/companions/rooms.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/ipc/state.h"
#include "app/rooms/records.h"
#include "app/rooms/reports.h"
#include "app/rooms/run_state.h"
#include "app/settings/settings.h"

namespace qv::background_runs {

void deliver_origin_report(const extension::StartContext& program, const background::RunOrigin& origin,
                           const background::BackgroundTask& task, const std::string& report,
                           const std::vector<OrderedJson>& steps) {
  using Kind = background::RunOrigin::Kind;
  ipc::StateRegistry* state = program.state;
  auto* shared = state != nullptr ? state->find<settings::Shared>() : nullptr;
  const auto known = companions::companion_settings(shared != nullptr ? shared->settings() : settings::load_settings());
  const auto* store = state != nullptr ? state->find<companions::CompanionsStore>() : nullptr;
  if (origin.kind == Kind::channel) {
    auto* channels = state != nullptr ? state->find<channels::ChannelsState>() : nullptr;
    if (channels == nullptr || program.runtime == nullptr) {
      append_app_log("ui  a channel's background report could not be delivered: the channels are not running");
      return;
    }
    program.runtime->spawn(channels::channel_report_task(*channels, origin.place, origin.extra.value_or(""), report),
                           "a channel's background report");
    return;
  }
  if (store == nullptr) {
    append_app_log("ui  a background report could not be delivered: companions.db is not open");
    return;
  }
  const background::BackgroundRegistries* registries =
      state != nullptr ? state->find<background::BackgroundRegistries>() : nullptr;
  rooms::deliver_background_report(*store, known, program.events, registries, origin, task, report, steps);
}

namespace {

class StoresOversight final : public background::OversightSource {
 public:
  StoresOversight(const companions::CompanionsStore& companions, const rooms::RunState& room_runs,
                  const settings::Shared* shared, background::StartQueue& queue, const approvals::ControlState* control)
      : store_(&companions), runs_(&room_runs), shared_(shared), queue_(&queue), control_(control) {}

  Result<std::vector<companions::Room>> rooms() const override {
    ASSIGN_OR_RETURN(auto listed, rooms::list_rooms(*store_, settings_view(), *runs_));
    std::vector<companions::Room> out;
    for (const auto& r : listed) out.push_back(companions::Room{r.id, r.name});
    return out;
  }
  Result<std::vector<companions::RoomMessage>> room_messages(const std::string& room) const override {
    ASSIGN_OR_RETURN(auto listed, rooms::list_room_messages(*store_, room, std::nullopt));
    std::vector<companions::RoomMessage> out;
    for (const auto& m : listed)
      out.push_back(companions::RoomMessage{m.run_id, m.author_kind, m.author_id.value_or(""), m.text, m.created_at});
    return out;
  }
  Result<std::vector<companions::CompanionGroup>> groups() const override {
    ASSIGN_OR_RETURN(auto listed, rooms::list_companion_groups(*store_, settings_view()));
    std::vector<companions::CompanionGroup> out;
    for (const auto& g : listed) out.push_back(companions::CompanionGroup{g.id, g.name});
    return out;
  }
  Result<std::vector<companions::GroupMessage>> group_messages(const std::string& group,
                                                               std::size_t limit) const override {
    ASSIGN_OR_RETURN(auto listed, rooms::list_group_messages(*store_, group, limit));
    std::vector<companions::GroupMessage> out;
    for (const auto& m : listed) out.push_back(companions::GroupMessage{m.speaker_kind, m.text, m.created_at});
    return out;
  }
  Result<std::vector<std::string>> companion_ids() const override {
    ASSIGN_OR_RETURN(auto listed, companions::list_companions(*store_, settings_view()));
    std::vector<std::string> ids;
    for (const auto& c : listed) ids.push_back(c.id);
    return ids;
  }
  Result<std::vector<background::BackgroundTask>> companion_tasks(const std::string& companion) const override {
    return background::companion_background_tasks(queue_->tasks(), companion);
  }
  std::vector<background::HeldRunSeen> held_runs() const override {
    std::vector<background::HeldRunSeen> held;
    if (control_ == nullptr) return held;
    // Kept in a variable: a range over a member of the temporary would outlive it.
    const auto status = control_->autonomy.status(0);
    for (const auto& run : status["held"])
      held.push_back(background::HeldRunSeen{run["kind"].get<std::string>(), run["label"].get<std::string>(),
                                             run["at"].get<std::int64_t>()});
    return held;
  }

 private:
  companions::CompanionSettings settings_view() const {
    return companions::companion_settings(settings::current_settings(shared_));
  }

  const companions::CompanionsStore* store_;
  const rooms::RunState* runs_;
  const settings::Shared* shared_;
  background::StartQueue* queue_;
  const approvals::ControlState* control_;
};

}  // namespace

std::shared_ptr<background::OversightSource> oversight_source(const companions::CompanionsStore& companions,
                                                              const rooms::RunState& room_runs,
                                                              const settings::Shared* shared,
                                                              background::StartQueue& queue,
                                                              const approvals::ControlState* control) {
  return std::make_shared<StoresOversight>(companions, room_runs, shared, queue, control);
}

}  // namespace qv::background_runs
