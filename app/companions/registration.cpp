/*
 * Ties four command names to the functions that list, save, re-picture and delete companions. The
 * registration gives the argument names next to a lambda that takes them in the same order. The
 * three commands that change something also receive the caller and pass on its label and events;
 * the list takes the state alone.
 */
#include "app/companions/commands.h"
#include "app/companions/companion_json.h"
#include "app/ipc/commands.h"

namespace qv::companions {

void register_commands(ipc::CommandRegistry& r) {
  r.sync("companion_list", {}, [](CompanionsState& state) { return companion_list(state); });
  r.sync("companion_save", {"companion"},
         [](const ipc::Caller& caller, CompanionsState& state, Json companion) -> Result<OrderedJson> {
           // Read before the window check, as every argument is.
           auto record = companion_from_json(companion);
           // A record that cannot be read is refused here, naming the argument, so companion_save
           // receives a parsed one.
           if (!record)
             return fail(ipc::invalid_argument_error("companion_save", "companion", record.error().message));
           return companion_save(caller.label(), state, caller.events(), std::move(*record));
         });
  r.sync("companion_set_avatar", {"companionId", "avatar"},
         [](const ipc::Caller& caller, CompanionsState& state, std::string companion_id, std::string avatar) {
           return companion_set_avatar(caller.label(), state, caller.events(), companion_id, avatar);
         });
  r.sync("companion_delete", {"companionId"},
         [](const ipc::Caller& caller, CompanionsState& state, std::string companion_id) {
           return companion_delete(caller.label(), state, caller.events(), companion_id);
         });
}

}  // namespace qv::companions
