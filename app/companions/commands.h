#pragma once
// The companion commands of the front end: `companion_list`, `companion_save`,
// `companion_set_avatar` and `companion_delete`. The handlers are plain functions of the
// calling window's label, the area's managed state and the event sink, so they run the
// same behind the dispatcher and in tests; `register_commands` puts them in the registry.
//
// Thread safety: `CompanionsState` is configured before the first call and read-only
// afterwards; its store lock serialises the commands that read or write the store.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"
#include "app/companions/ports.h"
#include "app/core/json.h"
#include "app/ipc/events.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::companions {

// The area's managed state.
class CompanionsState {
 public:
  // A copy of the live settings (the settings area's `Shared`), taken for each command.
  using SettingsSnapshot = std::function<CompanionSettings()>;

  // Without a snapshot the default settings are used.
  explicit CompanionsState(SettingsSnapshot snapshot = {});

  // Runs `fn` with the settings while holding this area's store lock, so lists, saves and
  // picture changes do not interleave. Nothing else is locked inside it.
  void with_settings(const std::function<void(const CompanionSettings&)>& fn) const;

  // The program's companions.db connections.
  CompanionsStore store;

  // The chat's running turns, which a delete waits for; null: none can run.
  RunningTurns* turns = nullptr;

  // What other stores keep of a deleted companion, removed in this order once the
  // companion store's transaction has committed (browser data, channel connections,
  // check-backs, chats, queued turns, background tasks, routines, check-ins, check-in
  // settings, usage, then the announcements of the remaining queue and goals). Each step
  // keeps its failures to itself; `events` is the sink the command announces on.
  using DeleteStep = std::function<void(std::string_view companion_id, ipc::EventSink& events)>;
  std::vector<DeleteStep> after_delete;

 private:
  SettingsSnapshot snapshot_;
  std::shared_ptr<std::mutex> mu_;  // the store lock
};

inline constexpr std::string_view kCompanionsChangedEvent = "companions-changed";

// The windows that may change companions.
bool may_change_companions(std::string_view window);

Result<OrderedJson> companion_list(const CompanionsState& state);
// `companion` has been read from the argument before the window check (companion_json.h).
Result<OrderedJson> companion_save(std::string_view window, const CompanionsState& state, ipc::EventSink& events,
                                   Companion companion);
Result<OrderedJson> companion_set_avatar(std::string_view window, const CompanionsState& state,
                                         ipc::EventSink& events, std::string_view companion_id,
                                         std::string_view avatar);
Result<void> companion_delete(std::string_view window, const CompanionsState& state, ipc::EventSink& events,
                              std::string_view companion_id);
// The removal's steps past the companion store (`after_delete`), then its record ends.
void finish_companion_removal(const CompanionsState& state, ipc::EventSink& events, std::string_view companion_id);
// At start, before the tasks an earlier run left are recovered: each removal the last exit
// cut off is finished, logged, and the windows hear the companions changed.
void finish_cut_off_removals(const CompanionsState& state, ipc::EventSink& events);

// Saves and tells every window: the channel commands that change a companion use this.
Result<Companion> save_companion_and_notify(const CompanionsStore& store, ipc::EventSink& events, Companion companion,
                                            const CompanionSettings& settings);

// Registers the four commands with their argument keys. Needs a `CompanionsState` in the
// shell's state registry. Defined in the library qv_companions_commands.
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::companions
