/*
 * Turns one call of the `routine` tool into a store operation and a JSON answer, and describes the
 * tool to the model. In run_routine_tool the owner comes from the thread key, the arguments are
 * checked or the routine is looked up, the approval gate is asked with a completed copy, and after
 * a yes perform does the write. Store work goes through run_blocking_on, with the locals kept
 * alive in the coroutine frame. Refusals and failures come back as an `error` member of an
 * ordinary answer. The family at the end connects the definition and this path to a turn's tool
 * list.
 */
#include "app/routines/routine_tool.h"

#include "app/async/blocking.h"
#include "app/core/built_once.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::routines {
namespace {

constexpr std::string_view kActionRefusal = "Use action list, create, update, pause, resume, delete or run.";
constexpr std::string_view kSavedNote = "The routine was saved.";
constexpr std::string_view kStartedNote =
    "The routine was started now. Its result will arrive in the companion's conversation.";

// An empty description adds no key at all, which the bare trigger fields (`connector`,
// `operation`, `input`) rely on.
OrderedJson typed(std::string_view type, std::string_view description = {}) {
  OrderedJson o = OrderedJson::object();
  o["type"] = type;
  if (!description.empty()) o["description"] = description;
  return o;
}

OrderedJson error_json(std::string_view text) { return OrderedJson{{"error", std::string(text)}}; }

tools::ToolResult answer(const OrderedJson& value) { return tools::ToolResult{value.dump(), std::nullopt}; }

// What the approval card shows: the arguments, completed from the routine they name.
OrderedJson approval_input(const OrderedJson& arguments, const std::optional<Routine>& found) {
  // Anything but an object becomes an empty object, so the member writes below have something to
  // land on. On create nothing was found and the copy goes out as it is.
  OrderedJson copy = arguments.is_object() ? arguments : OrderedJson::object();
  if (!found) return copy;
  // The found id replaces whatever was sent, so a call that named the routine by name still shows
  // which one it will touch.
  copy["id"] = found->id;
  // Blank text counts as missing here. An update with id "r1" and name "Digest" shows the new name
  // Digest beside the stored schedule; a pause with just the id shows both stored values.
  if (trim(string_member_or_empty(arguments, "name")).empty()) copy["name"] = found->name;
  if (trim(string_member_or_empty(arguments, "schedule")).empty()) copy["schedule"] = found->schedule;
  return copy;
}

// Carries out an approved action with the arguments read again.
Result<Routine> perform(const RoutineServices& store, const std::string& action, const std::string& owner,
                        const OrderedJson& arguments, const std::optional<Routine>& found) {
  // Create is handled first because it is the one action without a found routine. Below it `found`
  // is dereferenced unchecked, which holds because run_routine_tool fills it for the other actions
  // it lets through.
  if (action == "create") {
    auto trigger_it = arguments.find("trigger");
    // The result has two layers: an error ends the call, while a success may still hold no
    // trigger. An absent key is passed as null.
    auto trigger = parse_routine_trigger(trigger_it == arguments.end() ? nullptr : &*trigger_it);
    if (!trigger) return std::move(trigger).error();
    auto enabled_it = arguments.find("enabled");
    // Only a boolean false creates the routine switched off; a missing key, null or the text
    // "false" leaves it on.
    const bool enabled = !(enabled_it != arguments.end() && enabled_it->is_boolean() && !enabled_it->get<bool>());
    return create_routine(store, owner, string_member_or_empty(arguments, "name"), string_member_or_empty(arguments, "prompt"),
                          string_member_or_empty(arguments, "schedule"), enabled, *trigger);
  }
  const std::string& id = found->id;
  if (action == "update") {
    RoutineUpdate change;
    change.name = optional_string_member(arguments, "name");
    change.prompt = optional_string_member(arguments, "prompt");
    change.schedule = optional_string_member(arguments, "schedule");
    // A value that is not a boolean is left out of the change instead of being read as true or
    // false.
    if (auto it = arguments.find("enabled"); it != arguments.end() && it->is_boolean()) change.enabled = it->get<bool>();
    if (auto it = arguments.find("trigger"); it != arguments.end()) {
      auto trigger = parse_routine_trigger(&*it);
      if (!trigger) return std::move(trigger).error();
      // The key was sent, so the change must carry a trigger even when parsing gave none. The
      // default TriggerRequest stands for that case and keeps it apart from an update that did not
      // mention the trigger.
      change.trigger = trigger->value_or(TriggerRequest{});
    }
    return update_routine(store, id, owner, change);
  }
  if (action == "pause") return set_routine_enabled(store, id, false);
  if (action == "resume") return set_routine_enabled(store, id, true);
  if (action == "delete") return delete_routine(*store.store, id);
  // Only "run" can be left, since run_routine_tool refuses unknown words before asking for
  // approval.
  return run_routine_now(store, id);
}

// `services` and `call` are references used again after each wait, so both must outlive the whole
// coroutine, the time the person takes to decide included.
Task<tools::ToolResult> run_routine_tool(const RoutineToolServices& services, const tools::ToolCallInput& call) {
  const std::string owner = routine_owner(call.context->thread_key);
  const OrderedJson arguments = call.arguments.is_object() ? call.arguments : OrderedJson::object();
  // Trimmed, so " pause " works as "pause"; a missing action becomes empty text and ends in the
  // refusal below.
  const std::string action = trim(string_member_or_empty(arguments, "action"));
  std::optional<Routine> found;
  if (action == "list") {
    auto read = [&services, &owner] { return list_routines(*services.store.store, owner); };
    auto routines = co_await run_blocking_on(services.runtime, std::move(read));
    if (!routines) co_return answer(error_json(routines.error().message));
    co_return answer(OrderedJson{{"routines", routines_tool_list(*routines)}});
  }
  if (action == "create") {
    // The parsed value is dropped: this is a test that spares the person a question about a call
    // that cannot succeed. perform reads the arguments again.
    if (auto checked = parse_routine_create_args(arguments); !checked) co_return answer(error_json(checked.error().message));
  } else if (action == "update" || action == "pause" || action == "resume" || action == "delete" || action == "run") {
    // The lookup also runs before the gate, so a routine that cannot be found is answered with an
    // error and nobody is asked.
    auto find = [&services, &owner, &arguments] { return find_routine(*services.store.store, owner, arguments); };
    auto routine = co_await run_blocking_on(services.runtime, std::move(find));
    if (!routine) co_return answer(error_json(routine.error().message));
    // Checked after the lookup, so a call with both an unknown routine and bad fields reports the
    // unknown routine.
    if (action == "update")
      if (auto checked = parse_routine_update_args(arguments); !checked)
        co_return answer(error_json(checked.error().message));
    // This copy dates from before the approval wait and may be old by the time of the write.
    // perform takes nothing but the id from it, so old field values are not written back.
    found = std::move(*routine);
  } else {
    co_return answer(error_json(kActionRefusal));
  }

  // The gate sees the completed copy, as the card shows it.
  tools::ToolCallInput shown = call;
  // perform later gets `arguments`, not this copy. Otherwise an update would write back a name and
  // schedule the model never mentioned, undoing a change made during the wait.
  shown.arguments = approval_input(arguments, found);
  // The ask points at `shown`, which must therefore stay in place until the answer is in.
  tools::ApprovalAsk ask{"routine", shown.arguments, &shown, std::nullopt};
  // Starts as a refusal, so a missing gate ends the call. An empty optional from the asker is the
  // one answer that lets the write go ahead.
  std::optional<std::string> refused = std::string(tools::kApprovalUnavailable);
  if (services.approvals != nullptr) refused = co_await services.approvals->ask(ask);
  if (refused) co_return answer(error_json(*refused));

  auto write = [&services, &action, &owner, &arguments, &found] {
    return perform(services.store, action, owner, arguments, found);
  };
  auto done = co_await run_blocking_on(services.runtime, std::move(write));
  if (!done) co_return answer(error_json(done.error().message));
  // `run` is left out because the run code in runs.cpp sends this event itself when it has
  // somewhere to send it. For delete, `done` still holds a routine, which supplies the companion
  // id.
  if (action != "run" && call.context->events != nullptr) emit_routine_changed(*call.context->events, done->companion_id);
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  out["action"] = action;
  out["routine"] = write_routine_json_for_model(*done);
  out["note"] = action == "run" ? kStartedNote : kSavedNote;
  co_return answer(out);
}

}  // namespace

// "c7:conversation" gives "c7", while "c7:room" stays whole. One suffix is removed at most, and a
// key that is nothing but the suffix gives an empty owner.
std::string routine_owner(std::string_view thread_key) {
  constexpr std::string_view suffix = ":conversation";
  if (thread_key.ends_with(suffix)) thread_key.remove_suffix(suffix.size());
  return std::string(thread_key);
}

static OrderedJson build_routine_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  // These words must match the comparisons in run_routine_tool; one added only here would be
  // offered to the model and then answered with kActionRefusal.
  action["enum"] = OrderedJson::array({"list", "create", "update", "pause", "resume", "delete", "run"});
  action["description"] = "What to do. `list` reads the companion's routines and needs no other field.";
  p["action"] = std::move(action);
  p["id"] = typed("string",
                  "Routine id. Required for update, pause, resume, delete and run unless `name` uniquely identifies the "
                  "routine.");
  p["name"] = typed("string",
                    "Routine name. For create it is required; for update it renames the routine; for other actions it "
                    "can identify a routine when `id` is omitted.");
  p["prompt"] = typed("string", "The self-contained instruction the routine runs. Required for create.");
  p["schedule"] = typed("string",
                        "5-field cron: minute hour day-of-month month day-of-week. Sunday is 0 or 7. Example: `0 9 * * "
                        "1-5` runs weekdays at 09:00 local time. Required for create; optional for update.");
  p["enabled"] = typed("boolean", "Whether the routine is active. Defaults to true on create.");
  OrderedJson trigger = OrderedJson::object();
  trigger["type"] = "object";
  trigger["description"] =
      "What else starts the routine. {\"kind\":\"webhook\"} gives it a private local URL the person can call from a "
      "script or another app (the person sees the URL in the Workspace; you do not). "
      "{\"kind\":\"poll\",\"connector\":\"<connected app id>\",\"operation\":\"<read operation>\",\"input\":{\u2026},"
      "\"everyMinutes\":1|5|15|60} runs a read operation and starts the routine with each new item; the first read "
      "only learns what exists. With a trigger, schedule may be empty. {\"kind\":\"schedule\"} on update removes the "
      "trigger. What a trigger delivers is outside content.";
  OrderedJson tp = OrderedJson::object();
  OrderedJson kind = OrderedJson::object();
  kind["type"] = "string";
  kind["enum"] = OrderedJson::array({"schedule", "webhook", "poll"});
  tp["kind"] = std::move(kind);
  tp["connector"] = typed("string");
  tp["operation"] = typed("string");
  tp["input"] = typed("object");
  OrderedJson every = OrderedJson::object();
  every["type"] = "integer";
  // The same four intervals that poll.h lists for the poll cadence; the two must change together.
  every["enum"] = OrderedJson::array({1, 5, 15, 60});
  tp["everyMinutes"] = std::move(every);
  trigger["properties"] = std::move(tp);
  // `kind` alone is required because the other fields describe a poll and mean nothing for a
  // webhook or a schedule.
  trigger["required"] = OrderedJson::array({"kind"});
  p["trigger"] = std::move(trigger);

  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  // `p` is moved from here, so further properties have to be added above this line.
  schema["properties"] = std::move(p);
  // What else a call needs depends on the action, which this flat schema does not express. The
  // argument checks and the lookup in run_routine_tool enforce it.
  schema["required"] = OrderedJson::array({"action"});
  OrderedJson d = OrderedJson::object();
  d["name"] = "routine";
  d["description"] =
      "Create, update, pause, resume, delete, list or run a recurring routine for this companion. A routine is a saved, "
      "self-contained prompt plus a 5-field cron schedule. The prompt runs later without this conversation, so include "
      "everything it needs. Use this only for recurring work; a one-off task is `subagent` with background: true. "
      "Creating or changing a routine is a persistent write and goes through approval.";
  d["input_schema"] = std::move(schema);
  return d;
}

SharedJson routine_definition() { return built_once<build_routine_definition>(); }

OrderedJson routines_tool_list(const std::vector<Routine>& routines) {
  OrderedJson list = OrderedJson::array();
  for (const Routine& r : routines) {
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["schedule"] = r.schedule;
    o["enabled"] = r.enabled;
    // Unset values are written as null instead of being left out, so each entry has the same keys
    // and the model can tell "no next run" from a field it was not given.
    o["nextRunAt"] = r.next_run_at ? OrderedJson(*r.next_run_at) : OrderedJson(nullptr);
    o["lastStatus"] = r.last_status ? OrderedJson(*r.last_status) : OrderedJson(nullptr);
    o["lastDetail"] = r.last_detail ? OrderedJson(*r.last_detail) : OrderedJson(nullptr);
    // Copied field by field, so whatever else the trigger holds does not reach the model. Fields
    // that are not set for this trigger come out as null.
    if (r.trigger) {
      OrderedJson t = OrderedJson::object();
      t["kind"] = r.trigger->kind;
      t["connector"] = r.trigger->connector ? OrderedJson(*r.trigger->connector) : OrderedJson(nullptr);
      t["operation"] = r.trigger->operation ? OrderedJson(*r.trigger->operation) : OrderedJson(nullptr);
      t["everyMinutes"] = r.trigger->every_minutes ? OrderedJson(*r.trigger->every_minutes) : OrderedJson(nullptr);
      o["trigger"] = std::move(t);
    } else {
      o["trigger"] = nullptr;
    }
    list.push_back(std::move(o));
  }
  return list;
}

namespace {

class RoutineFamily final : public extension::ToolFamily {
 public:
  explicit RoutineFamily(RoutineToolServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return "routine"; }

  // Routines are set up in the person's own chat and calls, never from a channel or room.
  void offer(tools::ToolList& list, const extension::TurnOffer& turn) const override {
    // Returning without adding leaves the list as it was, so the model in such a turn does not see
    // the tool.
    if (!turn.chat_or_voice()) return;
    list.add(routine_definition(), extension::own_turn_traits(), this);
  }

  Task<tools::ToolResult> execute(const tools::ToolCallInput& call) const override {
    co_return co_await run_routine_tool(services_, call);
  }

 private:
  // run_routine_tool borrows this by reference across its waits, so the family must outlive the
  // calls it executes.
  RoutineToolServices services_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> routine_tool_family(RoutineToolServices services) {
  return std::make_unique<RoutineFamily>(std::move(services));
}

}  // namespace qv::routines
