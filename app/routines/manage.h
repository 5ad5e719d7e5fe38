#pragma once
// The operations that change routines: finding one by id or name, the field rules, reading
// a trigger argument, create, update, pause and resume, delete and the manual run. None of
// them emits an event; the callers do.
//
// Thread safety: every operation opens its own connection through the store it is given;
// the services are called from the calling thread and must be safe to call from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/routines/ports.h"
#include "app/routines/store.h"

namespace qv::routines {

struct RoutineServices {
  // routines.db; the program's store, or one of these services' own.
  std::shared_ptr<const RoutinesStore> store = std::make_shared<const RoutinesStore>();
  // The checks and the manual run. None: every companion passes, no connector operation
  // exists and runs cannot start here.
  std::shared_ptr<const RoutineHost> host;
  const TimeSource* time = &system_time();
};

inline constexpr std::size_t kRoutineNameMax = 80;
inline constexpr std::size_t kRoutinePromptMax = 16000;
inline constexpr std::size_t kRoutineScheduleMax = 120;

Result<std::string> check_routine_name(std::string_view text);
Result<std::string> check_routine_prompt(std::string_view text);
Result<std::string> check_routine_schedule(std::string_view text, bool may_be_empty);

// None for an absent, null or kind-less value and for the kind "schedule".
Result<std::optional<TriggerRequest>> parse_routine_trigger(const OrderedJson* value);
Result<void> parse_routine_create_args(const OrderedJson& arguments);
Result<void> parse_routine_update_args(const OrderedJson& arguments);

// The companion's routine that the arguments name by "id" or else by "name".
Result<Routine> find_routine(const RoutinesStore& store, std::string_view companion_id, const OrderedJson& arguments);

// The trigger change of an update: absent leaves the trigger, a request of kind none removes it.
struct RoutineUpdate {
  std::optional<std::string> name, prompt, schedule;
  std::optional<bool> enabled;
  std::optional<TriggerRequest> trigger;
};

Result<Routine> create_routine(const RoutineServices& services, std::string_view companion_id, std::string_view name,
                               std::string_view prompt, std::string_view schedule, bool enabled,
                               const std::optional<TriggerRequest>& trigger);
Result<Routine> update_routine(const RoutineServices& services, std::string_view id, std::string_view companion_id,
                               const RoutineUpdate& change);
Result<Routine> set_routine_enabled(const RoutineServices& services, std::string_view id, bool enabled);
Result<Routine> delete_routine(const RoutinesStore& store, std::string_view id);
// The manual run through `services.host`; without one the routine is checked and the run
// refused, nothing recorded.
Result<Routine> run_routine_now(const RoutineServices& services, std::string_view id);

}  // namespace qv::routines
