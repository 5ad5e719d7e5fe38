#include "app/program/checkins_wiring.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "app/approvals/control.h"
#include "app/background/tasks.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/checkins/island.h"
#include "app/checkins/reflection.h"
#include "app/checkins/reply_ready.h"
#include "app/checkins/task_checkins.h"
#include "app/coding/cli_routing.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/providers/chat.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/rooms/records.h"
#include "app/settings/settings.h"
#include "app/shell/windows.h"

namespace qv::program {
namespace {

// The reflecting companion's answer through its own engine; a command-line engine answers
// the schema through the first installed coding agent.
Task<Result<std::string>> ask_companion(chat::ChatApp* app, std::string companion_id, std::string system,
                                        std::string user) {
  const settings::Settings settings = app->shared != nullptr ? app->shared->load() : settings::load_settings();
  auto companion = companions::load_companion(*app->companion_store, companion_id, companions::companion_settings(settings));
  if (!companion) co_return std::move(companion).error();
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
      providers::commands::provider_settings(settings));
  if (!engine) co_return std::move(engine).error();
  if (providers::is_cli_engine(engine->provider)) {
    if (app->runtime == nullptr) co_return fail(fmt::format("{} gave no answer.", engine->label));
    checkins::CliDecision decide = [](std::string prompt, OrderedJson schema) {
      return coding::cli_routing_decision(prompt, schema);
    };
    auto answer = co_await checkins::ask_cli_engine(*app->runtime, std::move(decide), engine->label, std::move(system),
                                                    std::move(user));
    co_return answer;
  }
  if (app->io == nullptr) co_return fail(fmt::format("{} gave no answer.", engine->label));
  auto generated = co_await providers::model_generate(*app->io, std::chrono::seconds(180), *engine, std::move(system),
                                                      std::move(user), "reflection", 4'096);
  if (!generated) co_return std::move(generated).error();
  co_return std::move(generated->reply_text);
}

checkins::ReflectionServices reflection_services(ipc::StateRegistry& state, chat::ChatApp& app) {
  checkins::ReflectionServices s;
  settings::Shared* shared = app.shared;
  s.enabled = [shared] { return shared->load().room_reflection && !shared->settings().paused_all; };
  s.open_marks = [store = app.companion_store] { return companions::open_companions_db(*store); };
  if (auto* control = state.find<approvals::ControlState>())
    s.claim = [control, shared, events = app.events](std::string_view label,
                                                     std::string_view detail) -> std::optional<std::string> {
      auto claimed = control->autonomy.claim(label, detail, shared->settings().autonomy_limit, events);
      if (claimed) return std::nullopt;
      return claimed.error().message;
    };
  chat::ChatApp* kept = &app;  // the commands' services live until exit
  s.ask = [kept](std::string companion_id, std::string system, std::string user) {
    return ask_companion(kept, std::move(companion_id), std::move(system), std::move(user));
  };
  s.wiki_changed = [events = app.events](std::int64_t pending) {
    if (events != nullptr) events->emit_all("wiki-changed", pending);
  };
  s.runtime = app.runtime;
  return s;
}

// The speaker of the newest companion line reflects.
void reflect_on_room(const companions::CompanionsStore& store, const rooms::RunState& runs, const checkins::ReflectionServices& services,
                     std::string_view id, const std::optional<std::string>& parent, const companions::CompanionSettings& settings) {
  auto room = rooms::load_room(store, id, settings, runs);
  auto messages = rooms::list_room_messages(store, id, parent);
  if (!room || !messages) return;
  std::vector<checkins::TranscriptLine> lines;
  std::string companion;
  for (const auto& m : *messages) {
    if (m.author_kind == "system") continue;
    lines.push_back({m.author_name, m.text, m.created_at});
    if (m.author_kind == "companion" && m.author_id) companion = *m.author_id;
  }
  if (companion.empty()) return;
  checkins::reflect_after_room_run(services, "room", room->id, room->name, companion, std::move(lines));
}

void reflect_on_group(const companions::CompanionsStore& store, const checkins::ReflectionServices& services, std::string_view id,
                      const companions::CompanionSettings& settings) {
  auto group = rooms::load_companion_group(store, id, settings);
  auto messages = rooms::list_group_messages(store, id, 200);
  if (!group || !messages) return;
  std::sort(messages->begin(), messages->end(),
            [](const rooms::GroupMessage& a, const rooms::GroupMessage& b) { return a.created_at < b.created_at; });
  std::vector<checkins::TranscriptLine> lines;
  std::string companion;
  for (const auto& m : *messages) {
    if (m.speaker_kind == "system") continue;
    lines.push_back({m.speaker_name, m.text, m.created_at});
    if (m.speaker_kind == "companion" && m.speaker_id) companion = *m.speaker_id;
  }
  if (companion.empty()) return;
  checkins::reflect_after_room_run(services, "group", group->id, group->name, companion, std::move(lines));
}

}  // namespace

Result<void> manage_checkins(ipc::StateRegistry& state) {
  auto services = std::make_shared<checkins::CheckinServices>();
  if (auto r = state.manage(std::shared_ptr<checkins::CheckinsStore>(services, &services->store)); !r) return r;
  services->notifications = platform::x11_notification_state();
  services->idle = platform::x11_idle_time();
  // The windows are managed after the start state; looked up when asked.
  services->workspace_in_front = [registry = &state] {
    auto* windows = registry->find<shell::Windows>();
    if (windows == nullptr) return false;
    auto workspace = windows->get("workspace");
    return workspace && workspace->visible && workspace->focused;
  };
  return state.manage(std::move(services));
}

std::function<void(const background::BackgroundTask&, std::string_view status)> task_checkin_raiser(
    ipc::StateRegistry& state) {
  auto* services = state.find<checkins::CheckinServices>();
  auto* shared = state.find<settings::Shared>();
  auto* chat = state.find<chat::Chat>();
  if (services == nullptr || shared == nullptr || chat == nullptr) return {};
  return [services, shared, chat](const background::BackgroundTask& task, std::string_view status) {
    checkins::raise_checkin_event(*services, *shared, *chat, task, status);
  };
}

void wire_checkins(ipc::StateRegistry& state) {
  auto* services = state.find<checkins::CheckinServices>();
  auto* shared = state.find<settings::Shared>();
  auto* chat = state.find<chat::Chat>();
  auto* commands = state.find<chat::ChatCommandsState>();
  if (services == nullptr || shared == nullptr || chat == nullptr || commands == nullptr) return;
  commands->task_ended = task_checkin_raiser(state);
}

decltype(rooms::RunServices::after_run) reflection_after_run(ipc::StateRegistry& state, chat::ChatApp& app,
                                                             const rooms::RunState& runs) {
  auto services = std::make_shared<const checkins::ReflectionServices>(reflection_services(state, app));
  settings::Shared* shared = app.shared;
  return [services, shared, store = app.companion_store, runs = &runs](std::string_view kind, std::string_view id,
                                                                      const std::optional<std::string>& parent) {
    const auto settings = companions::companion_settings(shared->settings());
    if (!services->enabled()) return;
    if (kind == "group") reflect_on_group(*store, *services, id, settings);
    else reflect_on_room(*store, *runs, *services, id, parent, settings);
  };
}

}  // namespace qv::program
