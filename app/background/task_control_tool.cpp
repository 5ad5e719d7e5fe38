/*
 * Describes the `task_control` tool to the model and answers its calls. The family holds two
 * closures: one decides whether a turn is offered the tool, the other looks up the start queue in
 * the state registry, picks the services for this call and awaits `run_task_control` through
 * `run_blocking_on`. The lookups are repeated for each call, so a queue or controls registered
 * later are found.
 */
#include "app/background/task_control_tool.h"

#include "app/async/blocking.h"
#include "app/core/built_once.h"
#include "app/ipc/state.h"

#include "app/tools/family.h"

namespace qv::background {
namespace {

OrderedJson prop(std::string_view type, std::string_view description = {}) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

// The services of one call when the program's controls are not set up: its own, over the
// queue and the runner's pause requests.
TaskControlServices own_services(const TaskControlTool& tool, StartQueue& queue, ipc::EventSink* events) {
  // `time` keeps its default, the system clock. `events` may be null here, and then changes are
  // made but not told.
  TaskControlServices s;
  s.queue = &queue;
  s.pauses = tool.pauses.get();
  s.steering = tool.state->find<TaskSteering>();
  s.events = events;
  s.start = {events};
  s.log = tool.log;
  return s;
}

}  // namespace

static OrderedJson build_task_control_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  // `run_task_control` checks for these same five names, so an action added here must be added
  // there as well.
  action["enum"] = OrderedJson::array({"list", "redirect", "pause", "resume", "cancel"});
  p["action"] = std::move(action);
  p["task_id"] = prop("string", "The task to act on. Not needed for list.");
  p["message"] = prop("string", "For redirect: what the task should do now, in full, since the task cannot see this "
                                "conversation.");
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(p);
  schema["required"] = OrderedJson::array({"action"});
  OrderedJson t = OrderedJson::object();
  t["name"] = "task_control";
  t["description"] =
      "See and change the background tasks of this conversation. The turn context lists them with their ids. `list` "
      "shows them, `redirect` sends new instructions to a running or paused task without restarting it, `pause` "
      "stops it at the next safe point and keeps its work, `resume` continues a paused task, and `cancel` ends it.";
  t["input_schema"] = std::move(schema);
  return t;
}

SharedJson task_control_definition() { return built_once<build_task_control_definition>(); }

std::unique_ptr<extension::ToolFamily> task_control_tool_family(TaskControlTool services) {
  auto offer = [](tools::ToolList& list, const extension::TurnOffer& turn, const extension::ToolFamily* family) {
    if (!turn.lasting()) return;
    list.add(task_control_definition(), extension::own_turn_traits(extension::ToolAbility::notes), family);
  };
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
  // that object must outlive each call it has started.
  auto run = [tool = std::move(services)](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    StartQueue* queue = tool.state != nullptr ? tool.state->find<StartQueue>() : nullptr;
    if (queue == nullptr) co_return tools::error_result("Background tasks are unavailable right now.");
    ipc::EventSink* events = call.context->events;
    // The program's controls once set up: they prepare restarted runs and share the runner's
    // pause requests.
    BackgroundControls* controls = tool.state->find<BackgroundControls>();
    // The shared controls take the event sink by reference, so a call without one falls back to
    // its own services.
    TaskControlServices services = controls != nullptr && controls->ready() && events != nullptr
                                       ? controls->services(*events)
                                       : own_services(tool, *queue, events);
    // The controls read and write the task store.
    auto control = [&] { return run_task_control(services, call.conversation_id, call.arguments); };
    // The closure refers to `services` and `call` instead of copying them. That holds because this
    // coroutine stays suspended, with its locals alive, until the work is done.
    std::string answer = co_await run_blocking_on(tool.runtime, std::move(control));
    // A refused action also arrives here as ordinary answer text, with an "error" key;
    // `error_result` is used only when there is no queue.
    co_return tools::ToolResult{std::move(answer), std::nullopt};
  };
  return tools::tool_family("task_control", extension::OfferPlace::notes, std::move(offer), std::move(run));
}

}  // namespace qv::background
