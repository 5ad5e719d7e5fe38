/*
 * Serves the commands that read and change a conversation's goal, and those that show its plan and
 * its coding processes. They work from a companion and a provider, which are mapped to a
 * conversation id; a conversation is opened when there is none, so even a read can create one. A
 * change reads, checks, writes and rereads the goal in one store callback, then sends an event
 * naming the conversation. Running replies block changes other than a pause, which instead asks
 * those replies to stop.
 */
#include "app/chat/goal_commands.h"

#include <utility>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/messages.h"
#include "app/chat/run_guard.h"
#include "app/chat/thread_store.h"
#include "app/coding/processes.h"
#include "app/core/utf8.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/settings/settings.h"
#include "app/ipc/events.h"
#include "app/memory/goals.h"
#include "app/tools/tools.h"

namespace qv::chat {

namespace {

using memory::Goal;

// The thread's active conversation id, opening one when the thread has none yet, so a goal
// started before the first message belongs to the conversation that message goes to.
Result<std::string> live_conversation(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                                      std::string_view provider) {
  auto key = resolve_goal_conversation(store, shared, companion_id, provider);
  if (!key) return std::move(key).error();
  return ensure_thread_conversation(chat, *key);
}

// An error means the store could not be read; an empty optional means the conversation has no
// goal. Callers rely on that difference.
Result<std::optional<Goal>> load_goal(Chat& chat, std::string_view conversation_id) {
  return chat.store.use([&](Db& db) { return memory::read_goal(db, conversation_id); });
}

// Either sign is enough: the busy flag or a registered turn. Neither is tied to one conversation,
// so a reply elsewhere also counts.
bool reply_running(const ChatAbort& abort) { return abort.busy.load() || any_turn_running(abort); }

void stop_running_turns(ChatAbort& abort) {
  // A stop asked with no turn running would be left for the next one.
  if (!any_turn_running(abort)) return;
  // Raises the shared signal and then the one of each filled slot, with the map read under its
  // mutex. This reaches the turns of all companions in the map, not only the one whose goal is
  // paused.
  abort.stop.request();
  qv::MutexLock lock(abort.runs_mutex);
  for (auto& [companion, slot] : abort.runs)
    if (slot) slot->stop.request();
}

// Runs inside the store callback of `goal_action`, with `goal` read in that same callback, so the
// conditions below are tested against the current row.
Result<void> change_goal(Db& db, std::string_view conversation_id, std::string_view action,
                         const std::optional<Goal>& goal, const std::string& objective,
                         const std::string& verification) {
  if (action == "start") {
    if (objective.empty()) return fail("Describe the goal after /goal.");
    // Only an active goal stands in the way; a paused or completed one does not prevent a new
    // start.
    if (goal && goal->status == "active") return fail("Complete, pause or clear the current goal first.");
    return memory::start_goal(db, conversation_id, objective, verification);
  }
  if (action == "verify") {
    if (!goal) return fail("Start a goal first.");
    // An empty text is accepted here. The goal check treats an empty verification as having no
    // command and completes on the verdict alone.
    return memory::set_goal_verification(db, conversation_id, verification);
  }
  if (action == "resume" || action == "complete") {
    if (!goal) return fail("No goal in this conversation.");
    // The action word is not the stored word: "resume" writes "active".
    return memory::set_goal_status(db, conversation_id, action == "resume" ? "active" : "complete");
  }
  // Has no test for a missing goal because `goal_action` already refused that case before stopping
  // any turn.
  if (action == "pause") return memory::set_goal_status(db, conversation_id, "paused");
  if (action == "clear") return memory::clear_goal(db, conversation_id);
  return fail("Unknown goal action.");
}

struct GoalQuery {
  std::string companion_id;
  std::string provider;
};

// Accepts two shapes: `["c1","p1"]` and `{"companionId":"c1","provider":"p1"}` give the same
// query. The array must hold exactly two strings, while further members of an object are ignored.
Result<GoalQuery> read_query(const Json& item) {
  if (item.is_array()) {
    if (item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      return fail("expected a pair of companion id and provider");
    return GoalQuery{item[0].get<std::string>(), item[1].get<std::string>()};
  }
  if (item.is_object()) {
    auto id = item.find("companionId");
    auto provider = item.find("provider");
    // A member of the wrong type gets the same message as an absent one.
    if (id == item.end() || !id->is_string()) return fail("missing field `companionId`");
    if (provider == item.end() || !provider->is_string()) return fail("missing field `provider`");
    return GoalQuery{id->get<std::string>(), provider->get<std::string>()};
  }
  return fail("expected a pair or an object");
}

}  // namespace

Result<OrderedJson> goal_get(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string_view companion_id,
                             std::string_view provider) {
  auto conversation = live_conversation(store, shared, chat, companion_id, provider);
  if (!conversation) return std::move(conversation).error();
  auto goal = load_goal(chat, *conversation);
  if (!goal) return std::move(goal).error();
  // A conversation without a goal is not an error; the empty optional is passed on and turned into
  // JSON.
  return memory::goal_json(*goal);
}

Result<OrderedJson> goal_action(ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ChatAbort& abort,
                                std::string_view companion_id, std::string_view provider, std::string_view action,
                                const std::optional<std::string>& objective,
                                const std::optional<std::string>& verification) {
  auto conversation = live_conversation(store, shared, chat, companion_id, provider);
  if (!conversation) return std::move(conversation).error();
  if (action == "pause") {
    // The goal is looked up before anything is stopped, so a pause in a conversation without one
    // fails and leaves running replies alone. The stop is only requested; the pause is written
    // without waiting for the turns to end.
    auto goal = load_goal(chat, *conversation);
    if (!goal) return std::move(goal).error();
    if (!*goal) return fail("No goal in this conversation.");
    stop_running_turns(abort);
  } else if (reply_running(abort)) {
    return fail("Wait for the current reply before changing this goal.");
  }
  // Absent and blank values both become "", so an objective of only spaces is refused by "start"
  // like a missing one.
  const std::string goal_text = trim(objective.value_or(""));
  const std::string check = trim(verification.value_or(""));
  // Keeping read, check, write and reread in one callback means the goal that was checked is the
  // goal that gets changed. The second read returns what the store now holds, which becomes the
  // command's answer.
  auto after = chat.store.use([&](Db& db) -> Result<std::optional<Goal>> {
    auto goal = memory::read_goal(db, *conversation);
    if (!goal) return std::move(goal).error();
    if (auto r = change_goal(db, *conversation, action, *goal, goal_text, check); !r) return std::move(r).error();
    return memory::read_goal(db, *conversation);
  });
  if (!after) return std::move(after).error();
  // The change is already stored at this point, so a failing event must not turn the answer into
  // an error.
  try {
    events.emit_all(kGoalChangedEvent, OrderedJson{{"conversationId", *conversation}});
  } catch (...) {
    // A window that misses the event reads the goal on its next refresh.
  }
  return memory::goal_json(*after);
}

Result<OrderedJson> goal_overview(companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, const Json& queries) {
  if (!queries.is_array()) return fail(ipc::invalid_argument_error("goal_overview", "companions", "expected a list"));
  std::vector<GoalQuery> asked;
  // The whole list is parsed before any lookup. A malformed last item therefore fails the command
  // before conversations are opened for the items ahead of it.
  for (const auto& item : queries) {
    auto query = read_query(item);
    if (!query) return fail(ipc::invalid_argument_error("goal_overview", "companions", query.error().message));
    asked.push_back(std::move(*query));
  }
  OrderedJson out = OrderedJson::array();
  for (const auto& q : asked) {
    // Stays null when the goal's key, its conversation or the goal itself cannot be read, so one
    // failing companion does not spoil the list. If the second of a and b fails, the answer is
    // `[["a",{...}],["b",null]]`.
    OrderedJson goal = nullptr;
    if (auto key = resolve_goal_conversation(store, shared, q.companion_id, q.provider))
      if (auto conversation = ensure_thread_conversation(chat, *key))
        if (auto found = load_goal(chat, *conversation)) goal = memory::goal_json(*found);
    out.push_back(OrderedJson::array({q.companion_id, std::move(goal)}));
  }
  return out;
}

// The names in each list belong by position to the last parameters of the handler; the references
// ahead of them are not named there. Adding or reordering an argument means changing both places.
void register_goal_commands(ipc::CommandRegistry& r) {
  r.sync("goal_get", {"companionId", "provider"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider) {
           return goal_get(store, shared, chat, companion_id, provider);
         });
  r.sync("goal_overview", {"companions"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ipc::UniqueKeyRecord companions) {
           return goal_overview(store, shared, chat, companions.value);
         });
  r.sync("goal_action", {"companionId", "provider", "action", "objective", "verification"},
         [](ipc::EventSink& events, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, ChatAbort& abort, std::string companion_id,
            std::string provider, std::string action, std::optional<std::string> objective,
            std::optional<std::string> verification) {
           return goal_action(events, store, shared, chat, abort, companion_id, provider, action, objective, verification);
         });
  r.sync("plan_get", {"companionId", "provider"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, tools::ToolsState& tools, std::string companion_id,
            std::string provider) -> Result<OrderedJson> {
           auto conversation = live_conversation(store, shared, chat, companion_id, provider);
           if (!conversation) return std::move(conversation).error();
           OrderedJson items = OrderedJson::array();
           // A conversation without a plan answers with an empty `items` list, not with an error.
           if (auto plan = tools.plans->any(*conversation))
             for (const auto& item : *plan) items.push_back(OrderedJson{{"content", item.content}, {"status", item.status}});
           return OrderedJson{{"conversationId", *conversation}, {"items", std::move(items)}};
         });
  // A conversation sees and controls only its own processes.
  r.sync("coding_process_list", {"companionId", "provider"},
         [](const ipc::Caller& caller, companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id,
            std::string provider) -> Result<OrderedJson> {
           // Checked before the conversation is resolved, so a refused window does not open one.
           if (caller.label() != "island" && caller.label() != "workspace")
             return fail("Only Chat can inspect coding processes.");
           auto conversation = live_conversation(store, shared, chat, companion_id, provider);
           if (!conversation) return std::move(conversation).error();
           return coding::coding_processes().list(*conversation);
         });
  r.sync("coding_process_status", {"companionId", "provider", "processId", "offset"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider,
            std::string process_id, std::uint64_t offset) -> Result<OrderedJson> {
           // The conversation comes from companion and provider, so the window supplies a process
           // id but no conversation id.
           auto conversation = live_conversation(store, shared, chat, companion_id, provider);
           if (!conversation) return std::move(conversation).error();
           return coding::coding_processes().output(process_id, *conversation, offset);
         });
  r.sync("coding_process_stop", {"companionId", "provider", "processId"},
         [](companions::CompanionsStore& store, settings::Shared& shared, Chat& chat, std::string companion_id, std::string provider,
            std::string process_id) -> Result<OrderedJson> {
           auto conversation = live_conversation(store, shared, chat, companion_id, provider);
           if (!conversation) return std::move(conversation).error();
           // The same call the goal check uses to end a verification process, given the same pair
           // of ids.
           return coding::coding_processes().stop(process_id, *conversation);
         });
}

}  // namespace qv::chat
