/*
 * Lets the settings and workspace windows list memory facts and set the state of one, each command
 * passing the same window and store check before it reaches the fact store. A successful change is
 * stamped with the current time and then announced to every window.
 */
#include "app/chat/memory_review_commands.h"

#include "app/chat/chat.h"
#include "app/core/clock.h"
#include "app/ipc/call.h"
#include "app/ipc/events.h"
#include "app/memory/fact_review.h"

namespace qv::chat {
namespace {

Result<void> check_review(const ipc::Caller& caller, Chat& chat) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings or the Workspace can review memory.");
  if (!chat.store.is_open()) return fail("Memory is unavailable on this computer.");
  return ok();
}

Result<OrderedJson> memory_review_list(const ipc::Caller& caller, Chat& chat) {
  if (auto r = check_review(caller, chat); !r) return r.error();
  return memory::review_fact_list(chat.store);
}

Result<void> memory_review_set(const ipc::Caller& caller, Chat& chat, std::int64_t id, std::string state,
                               std::optional<std::string> text) {
  if (auto r = check_review(caller, chat); !r) return r;
  auto pending = memory::review_fact_set(chat.store, id, state, text, static_cast<std::int64_t>(now_unix_ms()));
  if (!pending) return pending.error();
  // Reached only after the store took the change, so a refused review announces nothing. The
  // payload is the bare value review_fact_set returned, not an object around it.
  caller.events().emit_all("memory-review-changed", OrderedJson(*pending));
  return ok();
}

}  // namespace

void register_memory_review_commands(ipc::CommandRegistry& registry) {
  registry.sync<&memory_review_list>("memory_review_list");
  registry.sync<&memory_review_set>("memory_review_set", {"id", "state", "text"});
}

}  // namespace qv::chat
