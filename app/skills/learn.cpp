#include "app/skills/learn.h"

#include "app/async/task.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/companions/skill_review.h"
#include "app/ipc/call.h"
#include "app/ipc/commands.h"
#include "app/core/clock.h"
#include "app/skills/commands.h"

namespace qv::skills {

Result<OrderedJson> skill_learn(std::string_view window, chat::Chat& chat, const std::string& companion_id) {
  if (window != "island" && window != "workspace")
    return fail("Only the island or the Workspace can start a skill review.");
  if (!companions::try_begin_skill_learning(companion_id)) return fail(std::string(kReviewRunning));
  // The digest a review would read; the review itself is not part of this version.
  auto pairs = companions::message_role_text_pairs(chat::cached_thread_messages(chat, companion_id + ":conversation"));
  (void)pairs;
  companions::end_skill_learning(companion_id);
  return fail(std::string(kReviewUnavailable));
}

void register_commands(ipc::CommandRegistry& r) {
  r.async("skill_learn", {"companionId", "request"},
          [](const ipc::Caller& caller, chat::Chat& chat, std::string companion_id,
             std::optional<std::string>) -> Task<Result<OrderedJson>> {
            co_return skill_learn(caller.label(), chat, companion_id);
          });
  r.sync("skill_proposals", {}, [](const ipc::Caller& caller) { return skill_proposals(caller.label()); });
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
