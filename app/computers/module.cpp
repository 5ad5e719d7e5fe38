/*
 * Wires the bot computers into the running program: install builds the one Computers over small
 * adapters to other modules' objects, then registers tools, commands, sign-in ports and idle
 * sweeps around it. A device tool passes two stages. When a tool list is built, offer_devices
 * decides what the companion gets and notes its id in bot_computer_id; when a tool is called, a
 * coroutine takes that id and carries out the step, with the phone's state checked afresh. The
 * adapters hold plain pointers, so what they point at must outlive them.
 */
#include "app/computers/module.h"

#include <memory>
#include <optional>
#include <string>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/bots/browser_bots.h"
#include "app/bots/device_uses.h"
#include "app/bots/idle_sweeps.h"
#include "app/bots/phone.h"
#include "app/bots/phone_sessions.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/computers/browser_tool.h"
#include "app/computers/commands.h"
#include "app/computers/computers.h"
#include "app/computers/device_tools.h"
#include "app/computers/runtimes.h"
#include "app/computers/store.h"
#include "app/decision/engine.h"
#include "app/ipc/state.h"
#include "app/extension/modules.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"
#include "app/tools/definitions.h"
#include "app/tools/tools.h"
#include "app/vault/ports.h"

namespace qv::computers {

namespace {

// A companion whose computer is on gets the two computer tools, one whose phone is on the
// phone tool, and every companion its own browser once Chromium is found; the bot-device
// family runs them.
void offer_devices(const tools::CoreFamilies* core, bots::BrowserStageSearch& browser_stage, tools::ToolList& list,
                   std::string_view companion_id) {
  // Without a core the tools are still listed, with a null family.
  const extension::ToolFamily* family = core != nullptr ? core->bot_devices() : nullptr;
  auto row = load_bot_computer(companion_id);
  // A failed read, a companion without a row and a computer that is off all end the same way: no
  // computer tools, while the phone and browser are still considered.
  if (row && row->has_value() && (*row)->enabled) {
    // Each of the three offers sets the same id, so a list with a device tool names the companion
    // it belongs to. run_phone_call refuses a call whose list lacks it.
    list.bot_computer_id = std::string(companion_id);
    const std::string runtime = (*row)->runtime;
    list.add(computer_vm_definition(runtime), tools::bot_device_tool_traits(), family);
    list.add(computer_terminal_definition(runtime), tools::bot_device_tool_traits(), family);
  }
  if (bots::phone_enabled(companion_id)) {
    list.bot_computer_id = std::string(companion_id);
    list.add(bots::phone_tool_definition(), tools::bot_device_tool_traits(), family);
  }
  // The browser has to stay the last offer, because this return would skip anything placed after
  // it.
  if (!browser_stage.found()) return;
  list.bot_computer_id = std::string(companion_id);
  list.add(bots::browser_tool_definition(), tools::bot_device_tool_traits(), family);
}

// Turns a device's answer into what the tool call returns: a failure becomes an error result with
// its message, a success the JSON as text. Only the Result is looked at, so an answer with an
// "error" member of its own goes out as an ordinary result.
tools::ToolResult tool_result(Result<OrderedJson> answer) {
  if (!answer) return tools::error_result(answer.error().message);
  return tools::ToolResult{answer->dump(), std::nullopt};
}

// One call of `computer_vm` or `computer_terminal` (its action already "terminal").
Task<tools::ToolResult> run_device_call(Computers& c, const tools::ToolCallInput& call) {
  // The id noted when the tools were offered wins over the context's own companion id. Without a
  // context the id stays empty and run_tool_action has to answer for it.
  std::string companion_id;
  if (call.context != nullptr && call.context->tools && call.context->tools->bot_computer_id)
    companion_id = *call.context->tools->bot_computer_id;
  else if (call.context != nullptr)
    companion_id = call.context->companion_id;
  // Arguments that are not an object, such as a bare string or null, become an empty object, so
  // run_tool_action is handed an object in every case.
  OrderedJson record = call.arguments.is_object() ? call.arguments : OrderedJson::object();
  // Both computer tools share this path and differ only in this flag: "computer_vm" gives true,
  // "computer_terminal" false.
  const bool desktop = call.name == "computer_vm";
  Result<OrderedJson> answer = co_await c.run_tool_action(std::move(companion_id), std::move(record), desktop);
  co_return tool_result(std::move(answer));
}

// One call of `computer_phone` on the bot's own emulator: the checks before the phone is
// touched, then the step under the phone's lock.
Task<tools::ToolResult> run_phone_call(Computers& c, AsyncRuntime* runtime,
                                       const CompanionCheck* companions, const tools::ToolCallInput& call) {
  // There is no fallback to the context's companion id as in run_device_call: the phone answers
  // only when the list of this turn carried a device.
  if (call.context == nullptr || !call.context->tools || !call.context->tools->bot_computer_id)
    co_return tools::error_result("No computer was admitted for this bot.");
  const std::string bot = *call.context->tools->bot_computer_id;
  // Without a companion check this step is skipped. The lambda may capture bot by reference
  // because bot lives in this coroutine's frame, which stays suspended until the lookup has
  // finished.
  if (companions != nullptr) {
    auto find = [companions, &bot] { return companions->exists(bot); };
    Result<void> found = co_await run_blocking_on(runtime, std::move(find));
    if (!found) co_return tools::error_result(found.error().message);
  }
  // Read again although offer_devices has read it, since the phone can be turned off between the
  // offer and the call.
  auto read = [&bot] { return bots::phone_enabled(bot); };
  if (!co_await run_blocking_on(runtime, std::move(read)))
    co_return tools::error_result("This bot's phone is turned off. The user's own devices were not used.");
  // A call refused here or above leaves the phone's idle clock alone, because the touch comes
  // later.
  if (c.human_control_active(bot))
    co_return tools::error_result("The user has control of this bot's phone. Wait for them to release it.");
  // There is no default case, so a new state added without a case of its own would go on as if the
  // phone were running.
  switch (bots::phone_session_state(bot)) {
    case bots::PhoneState::starting:
      co_return tools::error_result("This bot's phone is still starting. Wait a few seconds and try again.");
    case bots::PhoneState::asleep:
      co_return tools::error_result("This bot's phone is asleep. The user wakes it in the workspace's Computer pane.");
    case bots::PhoneState::running:
      break;
  }
  // The state and the serial are two separate reads, so a phone that was running a moment ago may
  // have no serial now. It is then reported as asleep.
  const std::optional<std::string> serial = bots::phone_registry_get(bot);
  if (!serial) co_return tools::error_result("This bot's phone is asleep.");
  // The shared pointer keeps the mutex alive while the guard holds it; it is declared first so
  // that it is destroyed after the guard.
  std::shared_ptr<AsyncMutex> lock = bots::phone_lock(bot);
  AsyncMutex::Guard held = co_await lock->lock();
  // Touched once the lock is held, so the idle time counts from the start of this step and not
  // from when the call began to queue.
  bots::touch_phone_session(bot);
  auto sdk = bots::find_android_sdk();
  if (!sdk) co_return tools::error_result(sdk.error().message);
  // Captures by reference work here for the same reason as in the lookup above: the frame waits
  // for the step to end.
  auto step = [&serial, &sdk, &call] { return bots::run_phone_tool(*serial, *sdk, call.arguments); };
  Result<OrderedJson> answer = co_await run_blocking_on(runtime, std::move(step));
  co_return tool_result(std::move(answer));
}

// The secure sign-in's two steps on the bot's computer, each under the companion's lock.
class SignInDesktop final : public vault::BotDesktop {
 public:
  explicit SignInDesktop(Computers* c) : c_(c) {}
  Task<Result<vault::DesktopCapture>> capture(std::string companion_id) const override {
    // Copied into the coroutine's frame so that nothing after the first suspension reads this
    // object's members.
    Computers* c = c_;
    // Refuses early when there is no computer to capture. The runtime is otherwise needed only for
    // the provider's label below.
    Result<std::string> runtime = co_await c->require_computer(companion_id);
    if (!runtime) co_return std::move(runtime).error();
    OrderedJson capture = OrderedJson::object();
    capture["action"] = "capture";
    Result<OrderedJson> shot = co_await c->run_tool_action(companion_id, std::move(capture));
    if (!shot) co_return std::move(shot).error();
    vault::DesktopCapture out;
    // A missing or non-text picture is not a failure: the capture is returned with png at its
    // default.
    if (shot->contains("png") && (*shot)["png"].is_string()) out.png = (*shot)["png"].get<std::string>();
    // Only cloud runtimes have a label: "daytona-linux" sets the provider to "Daytona", while
    // "docker" leaves it untouched.
    if (auto label = bot_runtime_label(*runtime)) out.provider = std::string(*label);
    co_return out;
  }
  Task<Result<void>> type(std::string companion_id, std::string username, std::string password) const override {
    Computers* c = c_;
    // Typing calls exec directly instead of run_tool_action, so it takes the steps around it
    // itself: lock, runtime, control check, wake. The lock comes first so that no other holder of
    // it can act between the checks and the typing.
    std::shared_ptr<AsyncMutex> lock = c->lock_of(companion_id);
    AsyncMutex::Guard held = co_await lock->lock();
    Result<std::string> runtime = co_await c->require_computer(companion_id);
    if (!runtime) co_return std::move(runtime).error();
    // Checked before the wake, so a refused sign-in does not wake the computer.
    if (c->human_control_active(companion_id))
      co_return fail("The user has control of this bot's computer. Nothing was typed.");
    Result<void> awake = co_await c->wake_for_turn(*runtime, companion_id);
    if (!awake) co_return awake;
    OrderedJson record = OrderedJson::object();
    record["action"] = "secret_type";
    record["username"] = std::move(username);
    record["password"] = std::move(password);
    Result<OrderedJson> typed = co_await c->exec(*runtime, companion_id, std::move(record));
    if (!typed) co_return std::move(typed).error();
    // exec can succeed as a call and still carry a failure in its answer's "error" text. Without
    // this check such a sign-in would be reported as typed.
    if (typed->contains("error") && (*typed)["error"].is_string()) co_return fail((*typed)["error"].get<std::string>());
    co_return ok();
  }

 private:
  Computers* c_;
};

// Its two requests to the bot's browser, under the browser lock the browser tool holds too.
class SignInBrowser final : public vault::BotBrowser {
 public:
  SignInBrowser(Computers* c, bots::BrowserBots* browsers) : c_(c), browsers_(browsers) {}
  bool human_control(std::string_view companion_id) const override { return c_->human_control_active(companion_id); }
  Task<Result<OrderedJson>> request(std::string companion_id, std::string operation,
                                    OrderedJson payload) const override {
    if (operation != "login_form" && operation != "login_fill") co_return fail("Choose an operation the browser speaks.");
    // Replaces any operation the payload brought along, so the one checked above is the one that
    // is sent.
    payload["operation"] = operation;
    // Read before the call because companion_id is moved away in it.
    const bool held = c_->human_control_active(companion_id);
    Result<OrderedJson> answer =
        co_await bots::browser_tool_call(*browsers_, std::move(companion_id), std::move(payload), held);
    co_return answer;
  }

 private:
  Computers* c_;
  bots::BrowserBots* browsers_;
};

// Lets the cloud access read the settings' stored keys through the computers' own port, without
// knowing the settings' type.
class SettingsKeys final : public StoredKeys {
 public:
  explicit SettingsKeys(const settings::StoredKeys* keys) : keys_(keys) {}
  std::optional<std::string> get(std::string_view entry) const override { return keys_->get(entry); }

 private:
  const settings::StoredKeys* keys_;
};

class StoredCompanions final : public CompanionCheck {
 public:
  StoredCompanions(const companions::CompanionsStore* store, const settings::Shared* shared)
      : store_(store), shared_(shared) {}
  Result<void> exists(std::string_view companion_id) const override {
    // Loads the whole companion and drops it, since only success or the lookup's error matters.
    // The settings are loaded at each call, so a later change to them is seen.
    auto found = companions::load_companion(*store_, companion_id, companions::companion_settings(shared_->load()));
    if (!found) return std::move(found).error();
    return ok();
  }

 private:
  const companions::CompanionsStore* store_;
  const settings::Shared* shared_;
};

// The person's take must not wait for the bot's browser step to notice.
class BrowserInterrupt final : public BotBrowserStop {
 public:
  BrowserInterrupt(AsyncRuntime* runtime, bots::BrowserBots* browsers) : runtime_(runtime), browsers_(browsers) {}
  void interrupt(std::string_view companion_id) const override {
    // Spawned and not awaited, so the caller returns at once. The id is copied into a string
    // because the view may be gone by the time the task runs. The runtime is not checked for null
    // here; install creates this object only when there is one.
    runtime_->spawn(bots::run_browser_interrupt(*browsers_, std::string(companion_id)),
                    "stopping the bot's browser step");
  }

 private:
  AsyncRuntime* runtime_;
  bots::BrowserBots* browsers_;
};

// The phone's idle clock, like the computer's, starts again when a turn ends.
class TurnEnds final : public bots::DeviceUseEnds {
 public:
  explicit TurnEnds(Computers* c) : c_(c) {}
  // Called through DeviceUses when a companion's devices are given back; both idle clocks are
  // restarted, whichever device the turn used.
  void given_back(std::string_view companion_id) const override {
    c_->turn_ended(companion_id);
    bots::touch_phone_session(companion_id);
  }

 private:
  Computers* c_;
};

// The entry through which tool lists get their device tools. It may hold a null core, but the
// browser search must be set, because add dereferences it.
class CompanionDevices : public tools::DeviceTools {
 public:
  CompanionDevices(const tools::CoreFamilies* core, std::shared_ptr<bots::BrowserStageSearch> browser_stage)
      : core_(core), browser_stage_(std::move(browser_stage)) {}
  void add(tools::ToolList& list, std::string_view companion_id) const override {
    offer_devices(core_, *browser_stage_, list, companion_id);
  }

 private:
  const tools::CoreFamilies* core_;
  std::shared_ptr<bots::BrowserStageSearch> browser_stage_;
};

}  // namespace

void install(extension::Modules& m) {
  auto& tools_state = m.require<tools::ToolsState>();
  const auto& companions = m.require<companions::CompanionsStore>();
  const auto& shared = m.require<settings::Shared>();
  auto& uses = m.require<bots::DeviceUses>();
  auto& browsers = m.require<bots::BrowserBots>();
  AsyncRuntime* runtime = m.runtime();

  ComputerServices s;
  s.runtime = runtime;
  s.companions = std::make_shared<StoredCompanions>(&companions, &shared);
  s.uses = &uses;
  // Kept aside before the services are moved into Computers, because the phone tool needs the same
  // check.
  std::shared_ptr<const CompanionCheck> companion_check = s.companions;
  s.cloud = cloud_access_from_env();
  // The stored keys are optional: without them the access stays as the environment gave it.
  if (auto* keys = m.find<settings::StoredKeys>())
    s.cloud.keys = std::make_shared<SettingsKeys>(keys);
  // Without a runtime there is nothing to spawn the interrupt on, so the browser port stays null.
  if (runtime != nullptr) {
    s.browser = std::make_shared<BrowserInterrupt>(runtime, &browsers);
  }
  auto& computers = m.manage(std::make_shared<Computers>(std::move(s)));
  // The adapters and tool lambdas below keep this pointer, so Computers has to be managed before
  // they are made.
  Computers* c = &computers;
  uses.devices().set_given_back(&m.manage<bots::DeviceUseEnds>(std::make_shared<TurnEnds>(c)));

  // The core is kept rather than its device family, because offer_devices asks for the family each
  // time a list is built and so sees one that is set later.
  const tools::CoreFamilies* core = &tools_state.core;
  auto browser_stage = std::make_shared<bots::BrowserStageSearch>();
  tools_state.definitions.devices = std::make_shared<const CompanionDevices>(core, std::move(browser_stage));
  // A coroutine lambda's captures live in the lambda object and not in the coroutine's frame, so
  // the stored executor must outlive the calls it has started.
  m.check(tools_state.executors.add(
      "computer_vm", [c](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        tools::ToolResult result = co_await run_device_call(*c, call);
        co_return result;
      }));
  m.check(tools_state.executors.add(
      "computer_phone",
      [c, runtime, companion_check](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        tools::ToolResult result = co_await run_phone_call(*c, runtime, companion_check.get(), call);
        co_return result;
      }));
  // The bot's browser; the computers and the decision engine are found at each call.
  auto* state = &m.state();
  add_bot_browser_tool(
      tools_state, browsers,
      [state](std::string_view companion_id) {
        // When no Computers is found, nobody counts as being in control.
        const auto* found = state->find<Computers>();
        return found != nullptr && found->human_control_active(companion_id);
      },
      [state] { return browser_step_decider(state->find<decision::DecisionEngine>()); });
  register_computer_commands(m.commands(), computers);
  // Managed under the vault's interface types, so the vault can look up both sign-in adapters
  // without knowing these classes.
  m.manage<vault::BotDesktop>(std::make_shared<SignInDesktop>(c));
  m.manage<vault::BotBrowser>(std::make_shared<SignInBrowser>(c, &browsers));
  // Once the windows are up, idle bot browsers close and idle bot phones stop.
  m.at_start([uses = &uses, browsers = &browsers](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    // Without a runtime no sweep runs, and the start still succeeds.
    if (start.runtime != nullptr) {
      start.runtime->spawn(bots::sweep_idle_browsers(*browsers, *uses), "closing idle bot browsers");
      start.runtime->spawn(bots::sweep_idle_phones(start.runtime, *uses), "stopping idle bot phones");
    }
    // The empty pointer means this start hook has nothing to keep alive; the sweeps belong to the
    // runtime.
    return std::shared_ptr<void>();
  });
}

}  // namespace qv::computers
