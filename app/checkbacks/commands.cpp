#include "app/checkbacks/commands.h"

#include "app/checkbacks/record.h"
#include "app/core/clock.h"
#include "app/core/utf8.h"
#include "app/ipc/commands.h"
#include "app/routines/store.h"

namespace qv::checkbacks {
namespace {

std::int64_t now_ms() { return static_cast<std::int64_t>(now_unix_ms()); }

Result<OrderedJson> check_back_list(const ipc::Caller&, routines::RoutinesStore& store, std::string companion_id) {
  ASSIGN_OR_RETURN(auto db, store.open());
  ASSIGN_OR_RETURN(auto open, list_open_check_backs(db, companion_id));
  OrderedJson out = OrderedJson::array();
  for (const CheckBack& c : open) out.push_back(check_back_json(c));
  return out;
}

Result<OrderedJson> check_back_cancel(const ipc::Caller& caller, routines::RoutinesStore& store,
                                      std::string companion_id, std::string call_id) {
  OrderedJson state = nullptr;
  if (!trim(call_id).empty()) {
    ASSIGN_OR_RETURN(auto db, store.open());
    ASSIGN_OR_RETURN(auto watch, load_check_back_by_call(db, call_id, companion_id));
    if (watch && watch->state == "open") {
      ASSIGN_OR_RETURN(auto changed, cancel_check_back(db, companion_id, watch->id, now_ms()));
      (void)changed;
      ASSIGN_OR_RETURN(auto again, load_check_back(db, watch->id));
      if (again) state = again->state;
    } else if (watch) {
      state = watch->state;
    }
  }
  emit_check_backs_changed(caller.events(), companion_id);
  return state;
}

Result<OrderedJson> check_back_stop(const ipc::Caller& caller, routines::RoutinesStore& store, std::string companion_id,
                                    std::string id) {
  ASSIGN_OR_RETURN(auto db, store.open());
  ASSIGN_OR_RETURN(auto changed, cancel_check_back(db, companion_id, id, now_ms()));
  emit_check_backs_changed(caller.events(), companion_id);
  return OrderedJson(changed);
}

}  // namespace

void register_commands(ipc::CommandRegistry& registry) {
  registry.sync<&check_back_list>("check_back_list", {"companionId"});
  registry.sync<&check_back_cancel>("check_back_cancel", {"companionId", "callId"});
  registry.sync<&check_back_stop>("check_back_stop", {"companionId", "id"});
}

}  // namespace qv::checkbacks
