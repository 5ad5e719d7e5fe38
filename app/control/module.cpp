#include "app/control/module.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/approvals/commands.h"
#include "app/approvals/control.h"
#include "app/approvals/gate.h"
#include "app/approvals/log.h"
#include "app/approvals/pending.h"
#include "app/approvals/ports.h"
#include "app/approvals/rules_tool.h"
#include "app/approvals/turn_notes.h"
#include "app/async/runtime.h"
#include "app/background/commands.h"
#include "app/background/task_control.h"
#include "app/background/tasks.h"
#include "app/channels/approve.h"
#include "app/chat/chat.h"
#include "app/chat/message_commands.h"
#include "app/chat/run_guard.h"
#include "app/coding/cli_routing.h"
#include "app/core/log.h"
#include "app/extension/modules.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/desktop/ports.h"
#include "app/shell/desktop/tray.h"
#include "app/shell/update/update.h"
#include "app/tools/approval_rules_tool.h"
#include "app/tools/tools.h"

namespace qv::control {
namespace {

using approvals::ApprovalAction;

// The action a call asks about: the device tools bring their own request, the rest are
// described from the label and the input they show.
ApprovalAction action_of(const tools::ApprovalAsk& ask) {
  if (!ask.request) {
    ApprovalAction described = approvals::describe_tool_call(ask.label, ask.detail);
    described.always_ask = described.always_ask || ask.always_ask;
    if (ask.detail_text) described.detail = *ask.detail_text;
    return described;
  }
  const approvals::ApprovalRequest& r = *ask.request;
  ApprovalAction a;
  a.always_ask = ask.always_ask;
  a.tool = r.tool;
  a.display = r.title;
  a.detail = r.detail;
  a.target = r.target;
  a.action_class = static_cast<approvals::Class>(r.action_class);
  switch (r.target_kind) {
    case approvals::kTargetPath: a.target_kind = approvals::TargetKind::path; break;
    case approvals::kTargetCommand: a.target_kind = approvals::TargetKind::command; break;
    case approvals::kTargetAddress: a.target_kind = approvals::TargetKind::host; break;
    default: a.target_kind = approvals::TargetKind::none; break;
  }
  for (auto mark : r.marks) {
    if (mark == approvals::kMarkSecretFlag) a.consequences.push_back(approvals::Consequence::security);
    if (mark == approvals::kMarkIrreversible) a.consequences.push_back(approvals::Consequence::irreversible);
    if (mark == approvals::kMarkSharesData) a.consequences.push_back(approvals::Consequence::shares_data);
  }
  return a;
}

std::optional<approvals::TurnScope> scope_of(const tools::ToolCallInput* call) {
  if (call == nullptr) return std::nullopt;
  approvals::TurnScope scope;
  scope.companion_id = call->context != nullptr ? call->context->companion_id : std::string();
  scope.conversation_id = call->conversation_id;
  scope.run_id = call->run_id;
  scope.tool_call_id = call->call_id;
  return scope;
}

// Only the programs that serve routing decisions count: Claude Code and Codex.
bool cli_installed() { return coding::first_installed_cli_engine().has_value(); }

// Pauses or resumes every companion: the saved `pausedAll`, the running turns and background
// tasks stopped when pausing, the tray's entry, and the windows told. An unchanged state does
// nothing.
Result<bool> pause_everything(ipc::StateRegistry& state, settings::Shared& shared, ipc::EventSink& events, bool paused) {
  bool unchanged = false;
  auto saved = shared.update([&](settings::Settings& s) -> Result<void> {
    if (s.paused_all == paused) {
      unchanged = true;
      return fail("unchanged");
    }
    s.paused_all = paused;
    return ok();
  });
  if (unchanged) return paused;
  if (!saved) return std::move(saved).error();
  append_app_log(fmt::format("ui  pause everything {}", paused ? "on" : "off"));
  if (paused) {
    std::optional<background::TaskControlServices> tasks;
    if (auto* controls = state.find<background::BackgroundControls>(); controls && controls->ready())
      tasks = controls->services(events);
    if (auto* abort = state.find<chat::ChatAbort>())
      (void)chat::stop_companion_runs(*abort, "paused everything", tasks ? &*tasks : nullptr);
    else if (tasks)
      chat::stop_background_tasks(*tasks);
  }
  if (auto* desktop = state.find<shell::desktop::Desktop>())
    desktop->tray().relabel("pause-all", std::string(paused ? shell::desktop::kResumeAllLabel
                                                            : shell::desktop::kPauseAllLabel));
  (void)settings::emit_settings_changed(events, *saved);
  events.emit_all("paused-all", OrderedJson(paused));
  return paused;
}

// Passes every event on and shows the gate's cards to the channel core.
class ChannelApprovalSink : public ipc::EventSink {
 public:
  ChannelApprovalSink(ipc::EventSink* inner, channels::ChannelsState* channels) : inner_(inner), channels_(channels) {}
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    if (inner_ != nullptr) inner_->emit_all(event, payload);
    if (channels_ != nullptr) channels::observe_approval_event(*channels_, event, payload);
  }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    if (inner_ != nullptr) inner_->emit_to(window, event, payload);
  }

 private:
  ipc::EventSink* inner_;
  channels::ChannelsState* channels_;
};

// The coding-agent CLIs on the PATH, and the update thread and the check the switch starts,
// which keep the newest update found in `last`.
class ProgramSurroundings : public approvals::ControlSurroundings {
 public:
  ProgramSurroundings(AsyncRuntime* runtime, shell::update::LastUpdate& last) : runtime_(runtime), last_(last) {}
  bool cli_installed() const override { return control::cli_installed(); }
  OrderedJson newest_update() const override {
    auto found = last_.get();
    return found ? shell::update::update_info_json(*found) : OrderedJson(nullptr);
  }
  void start_update_check(ipc::EventSink& events) const override {
    if (runtime_ == nullptr) return;
    shell::update::UpdateCheckContext context;
    context.events = &events;
    context.last = &last_;
    runtime_->spawn(shell::update::update_check_task(std::move(context)), "update check");
  }

 private:
  AsyncRuntime* runtime_;
  shell::update::LastUpdate& last_;
};

// The gate every asking call goes through; its cards reach a channel chat too.
class ProgramGate : public approvals::ApprovalAsker {
 public:
  ProgramGate(ipc::StateRegistry& state, std::shared_ptr<const approvals::GateServices> base)
      : state_(state), base_(std::move(base)) {}

  Task<approvals::GateOutcome> ask(ApprovalAction action, OrderedJson input, ipc::EventSink* events,
                                   std::optional<approvals::TurnScope> scope) const override {
    settings::Settings settings = base_->shared != nullptr ? base_->shared->settings() : settings::Settings{};
    co_return co_await ask_with(std::move(action), std::move(input), std::move(settings), events, std::move(scope));
  }

  Task<approvals::GateOutcome> ask_with(ApprovalAction action, OrderedJson input, settings::Settings settings,
                                        ipc::EventSink* events,
                                        std::optional<approvals::TurnScope> scope) const override {
    approvals::GateServices services = *base_;
    // The channel core hears the cards too, so a channel chat's approvals reach that chat.
    ChannelApprovalSink sink(events, state_.find<channels::ChannelsState>());
    services.events = events != nullptr ? &sink : nullptr;
    co_return co_await approvals::approval_gate(services, std::move(action), std::move(input), std::move(settings),
                                                std::move(scope));
  }

 private:
  ipc::StateRegistry& state_;
  std::shared_ptr<const approvals::GateServices> base_;
};

std::unique_ptr<extension::ToolFamily> approval_rules(std::shared_ptr<const approvals::GateServices> base,
                                                      std::shared_ptr<const ProgramGate> gate) {
  return tools::approval_rules_tool_family([base, gate](const tools::ToolCallInput& call) {
    approvals::RulesToolContext context;
    context.shared = base->shared;
    context.events = call.context->events;
    context.log_path = base->log_path;
    context.companion_id = call.context->companion_id;
    context.gate = gate.get();
    context.scope = scope_of(&call);
    return context;
  });
}

// The chat's outside-content marks and the channel turns' notes, for every approval path.
class TurnOrigins : public approvals::RunOrigins {
 public:
  TurnOrigins(const chat::Chat& chat, const approvals::TurnApprovalNotes& notes) : chat_(chat), notes_(notes) {}
  bool outside_content_seen(std::string_view run_id) const override {
    return chat_.threads.outside_content_seen(run_id);
  }
  std::optional<std::string> channel_origin(std::string_view conversation_id) const override {
    return notes_.find(conversation_id);
  }

 private:
  const chat::Chat& chat_;
  const approvals::TurnApprovalNotes& notes_;
};

// The windows' set_paused_all, a channel chat's pause and the tray's entry, one routine.
class Pause : public approvals::PauseSwitch, public shell::desktop::PauseEverything {
 public:
  Pause(ipc::StateRegistry& state, settings::Shared& shared) : state_(state), shared_(shared) {}
  Result<bool> set(bool paused, ipc::EventSink& events) override {
    return control::pause_everything(state_, shared_, events, paused);
  }
  Result<bool> pause_everything(bool paused, ipc::EventSink& events) override { return set(paused, events); }

 private:
  ipc::StateRegistry& state_;
  settings::Shared& shared_;
};

}  // namespace

void install(extension::Modules& m) {
  auto& cards = m.require<approvals::ApprovalCards>();
  auto& pending = m.require<approvals::Pending>();
  auto& shared = m.require<settings::Shared>();
  auto& chat = m.require<chat::Chat>();
  auto& tools = m.require<tools::ToolsState>();

  auto& last_update = m.manage(std::make_shared<shell::update::LastUpdate>());
  auto control = std::make_shared<approvals::ControlState>();
  control->surroundings = std::make_shared<const ProgramSurroundings>(m.runtime(), last_update);
  m.manage(std::move(control));
  auto pause = std::make_shared<Pause>(m.state(), shared);
  m.manage<approvals::PauseSwitch>(pause);
  m.manage<shell::desktop::PauseEverything>(pause);
  auto& notes = m.manage(std::make_shared<approvals::TurnApprovalNotes>());

  auto base = std::make_shared<approvals::GateServices>();
  base->cards = &cards;
  base->pending = &pending;
  base->shared = &shared;
  base->origins = &m.manage<approvals::RunOrigins>(std::make_shared<TurnOrigins>(chat, notes));
  base->log_path = approvals::approvals_log_path();
  base->process_id = static_cast<std::uint32_t>(::getpid());

  auto gate = std::make_shared<ProgramGate>(m.state(), base);
  // The connector calls, installed earlier, ask through the same gate.
  m.manage<approvals::ApprovalAsker>(gate);
  tools.approvals.install([gate, &shared](const tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
    ApprovalAction action = action_of(ask);
    OrderedJson input = ask.call != nullptr ? ask.call->arguments : ask.detail;
    ipc::EventSink* events = ask.call != nullptr && ask.call->context != nullptr ? ask.call->context->events : nullptr;
    auto scope = scope_of(ask.call);
    approvals::GateOutcome outcome;
    if (ask.teammate) {
      // "always" and "auto-review" do not reach a teammate's request; the review rules do.
      settings::Settings settings = shared.settings();
      settings.approval_policy = settings::ApprovalPolicy::ask;
      outcome = co_await gate->ask_with(std::move(action), std::move(input), std::move(settings), events,
                                        std::move(scope));
    } else {
      outcome = co_await gate->ask(std::move(action), std::move(input), events, std::move(scope));
    }
    if (outcome.proceed) co_return std::nullopt;
    co_return outcome.refusal;
  });
  m.add_family(approval_rules(std::move(base), std::move(gate)));
}

}  // namespace qv::control
