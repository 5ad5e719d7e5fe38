/*
 * Runs a skill review of a companion's conversation on request and registers the front-end
 * commands for skills. The command coroutine gathers settings, companion, engine and conversation,
 * wraps the engine in a callback, and passes all of it to `skill_learn`. That function holds the
 * companion's review guard while the review runs, then announces and returns the outcome. Blocking
 * reads go through `run_blocking_on` with the caller's runtime.
 */
#include "app/skills/learn.h"

#include <chrono>

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/chat/conversations.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/companions/skill_review.h"
#include "app/core/clock.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/commands/commands.h"
#include "app/providers/commands/settings_view.h"
#include "app/providers/providers.h"
#include "app/settings/settings.h"
#include "app/skills/commands.h"
#include "app/skills/learning_task.h"
#include "app/skills/store.h"

namespace qv::skills {

namespace {

constexpr std::string_view kOnlyIslandOrWorkspace = "Only the island and the workspace can save a skill.";

// The id and the request are taken by value, so they live in the coroutine's frame across each
// suspension. The blocking lambdas may capture frame variables by reference because each is
// awaited before the frame can end.
Task<Result<OrderedJson>> skill_learn_command(const ipc::Caller& caller, chat::ChatCommandsState& commands,
                                       settings::Shared& shared, chat::Chat& chat, chat::ChatAbort& abort,
                                       providers::commands::ProvidersCommandsState& providers, SkillLibrary& library,
                                       std::string companion_id, std::optional<std::string> request) {
  // `skill_learn` makes the same check; doing it here too refuses a wrong window before any
  // companion or chat is read.
  if (caller.label() != "island" && caller.label() != "workspace")
    co_return fail(std::string(kOnlyIslandOrWorkspace));
  // A copy for the whole command: the companion, the engine and the auto-save choice all come from
  // the same settings, even if they change while the review waits.
  const settings::Settings settings = shared.settings();
  chat::ChatApp& app = commands.app(caller, shared, chat, abort, providers);
  auto read_companion = [&app, &companion_id, &settings] {
    return companions::load_companion(*app.companion_store, companion_id, companions::companion_settings(settings));
  };
  auto companion = co_await run_blocking_on(&caller.runtime(), std::move(read_companion));
  if (!companion) co_return std::move(companion).error();
  auto engine = providers::resolve_companion_engine(
      providers::CompanionEngineChoice{companion->provider, companion->model, companion->effort},
      providers::commands::provider_settings(settings));
  if (!engine) co_return std::move(engine).error();
  // Takes its own copies of `io` and the engine. A coroutine lambda reads its captures from the
  // closure and not from its own frame, so the closure must outlive each task it starts.
  ReviewGenerate generate = [io = app.io, engine = *engine](std::string system,
                                                            std::string user) -> Task<Result<GeneratedText>> {
    auto reply = co_await providers::model_generate(*io, std::chrono::seconds(180), engine, std::move(system),
                                                    std::move(user), "skill review", 4096);
    if (!reply) co_return std::move(reply).error();
    co_return GeneratedText{reply->reply_text, reply->input_token_count, reply->output_token_count};
  };
  // Read only after the engine has been resolved, since this step may create a conversation: a
  // companion without a usable engine fails before that happens.
  auto read_input = [&chat, &companion_id, &companion] { return conversation_review_input(chat, companion_id, companion->name); };
  auto input = co_await run_blocking_on(&caller.runtime(), std::move(read_input));
  if (!input) co_return std::move(input).error();
  input->request = std::move(request);
  // Only the exact mode "auto" turns on auto-save; any other value passes false.
  auto answer = co_await skill_learn(library, caller.label(), caller.events(), std::move(generate), std::move(*input),
                                     settings.skill_learning_mode == "auto", &caller.runtime());
  co_return answer;
}

}  // namespace

Result<ReviewInput> conversation_review_input(chat::Chat& chat, const std::string& companion_id,
                                             std::string companion_name) {
  // The companion's thread key, for example "ab12:conversation" for the id "ab12". Both chat calls
  // below must use the same key.
  const std::string thread_key = companion_id + ":conversation";
  auto conversation = chat::ensure_thread_conversation(chat, thread_key);
  if (!conversation) return std::move(conversation).error();
  ReviewInput input;
  input.companion_id = companion_id;
  input.companion_name = std::move(companion_name);
  input.conversation_id = std::move(*conversation);
  // The turns keep the order in which the pairs come. A conversation without messages leaves them
  // empty, which is not an error here.
  chat::read_cached_thread_messages(chat, thread_key, [&](const std::vector<chat::StoredMessage>& messages) {
    for (auto& pair : companions::message_role_text_pairs(messages))
      input.turns.push_back({std::move(pair.role), std::move(pair.text)});
  });
  return input;
}

Task<Result<OrderedJson>> skill_learn(SkillLibrary& library, std::string_view window, ipc::EventSink& events,
                                      ReviewGenerate generate, ReviewInput input, bool auto_save,
                                      AsyncRuntime* runtime) {
  if (window != "island" && window != "workspace") co_return fail(std::string(kOnlyIslandOrWorkspace));
  // Comes after the window check, so a refused window never takes the guard. From here until `end`
  // there is no return; an early exit added in between would have to call `end` itself, or the
  // companion would stay marked as under review.
  if (!library.reviews.try_begin(input.companion_id)) co_return fail(std::string(kReviewRunning));
  // Copied because `input` is moved into the review, while the guard's release and the
  // announcement still need the id.
  const std::string companion_id = input.companion_id;
  input.trigger_kind = "manual";
  auto outcome = co_await skill_review(library, std::move(generate), std::move(input), auto_save, runtime);
  // Released before the outcome is checked, so a failed review also lets the next one start.
  library.reviews.end(companion_id);
  if (!outcome) co_return std::move(outcome).error();
  announce_learned(events, companion_id, *outcome);
  co_return outcome_json(*outcome);
}

// The listed names are the JSON arguments, in the order of the handler's parameters after the
// caller. The handlers pass on the caller's own label, which the commands check, so a window
// cannot name another one in its arguments.
void register_commands(ipc::CommandRegistry& r) {
  r.async<&skill_learn_command>("skill_learn", {"companionId", "request"});
  r.sync("skill_proposals", {}, [](const ipc::Caller& caller) { return skill_proposals(caller.label()); });
  // The time is taken here and not from the arguments, so the front end does not choose a skill's
  // `learned_at`.
  r.sync("skill_proposal_decide", {"id", "accept"}, [](const ipc::Caller& caller, std::int64_t id, bool accept) {
    return skill_proposal_decide(caller.label(), caller.events(), id, accept, now_unix_ms());
  });
  r.sync("skill_external_list", {}, [](const ipc::Caller& caller) { return skill_external_list(caller.label()); });
  r.sync("skill_external_import", {"path", "companionId"},
         [](const ipc::Caller& caller, std::string path, std::string companion_id) {
           return skill_external_import(caller.label(), caller.events(), path, companion_id);
         });
}

}  // namespace qv::skills
