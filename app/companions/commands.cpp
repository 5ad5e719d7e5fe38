/*
 * Carries out the companion commands: each changing command first checks the calling window, then
 * works on the store, then tells every window that companions changed. Listing, saving and picture
 * changes run under the state's lock with a settings snapshot, and their results leave the lock
 * before anything is announced or turned into JSON. Deletion commits in the companion store first
 * and then runs the clean-up steps of the other stores. A removal stays recorded until those steps
 * are done, so the start-up pass can finish one that was interrupted.
 */
#include "app/companions/commands.h"

#include <optional>

#include "app/companions/companion_json.h"
#include "app/core/log.h"

namespace qv::companions {

// The mutex is held through a shared pointer, so copies of the state lock the same one.
CompanionsState::CompanionsState(SettingsSnapshot snapshot)
    : snapshot_(std::move(snapshot)), mu_(std::make_shared<std::mutex>()) {}

void CompanionsState::with_settings(const std::function<void(const CompanionSettings&)>& fn) const {
  // std::mutex is not recursive: `fn` must not call with_settings on the same state again. The
  // snapshot is taken inside the lock, so a command that had to wait sees the settings as they are
  // when its turn comes.
  std::lock_guard lock(*mu_);
  fn(snapshot_ ? snapshot_() : CompanionSettings{});
}

bool may_change_companions(std::string_view window) {
  return window == "island" || window == "workspace" || window == "settings";
}

namespace {

void announce(ipc::EventSink& events) { events.emit_all(kCompanionsChangedEvent, OrderedJson(nullptr)); }

// Runs `fn` under the settings lock and hands its result out after the lock is released.
template <class T, class F>
Result<T> under_settings(const CompanionsState& state, F&& fn) {
  // The callback returns nothing, so the result travels through this optional. with_settings calls
  // it exactly once, which is why the dereference below finds a value.
  std::optional<Result<T>> out;
  state.with_settings([&](const CompanionSettings& settings) { out.emplace(fn(settings)); });
  return std::move(*out);
}

}  // namespace

Result<OrderedJson> companion_list(const CompanionsState& state) {
  auto list = under_settings<std::vector<Companion>>(
      state, [&](const CompanionSettings& settings) { return list_companions(state.store, settings); });
  if (!list) return std::move(list).error();
  return companions_to_json(*list);
}

Result<OrderedJson> companion_save(std::string_view window, const CompanionsState& state, ipc::EventSink& events,
                                   Companion companion) {
  if (!may_change_companions(window)) return fail("Only companion windows and Settings can save a companion.");
  auto saved = under_settings<Companion>(
      state, [&](const CompanionSettings& settings) { return save_companion(state.store, std::move(companion), settings); });
  if (!saved) return std::move(saved).error();
  // Reached only after a successful save and with the lock released, so a listener that asks for
  // the list again does not wait on this command.
  announce(events);
  return companion_to_json(*saved);
}

Result<OrderedJson> companion_set_avatar(std::string_view window, const CompanionsState& state,
                                         ipc::EventSink& events, std::string_view companion_id,
                                         std::string_view avatar) {
  if (!may_change_companions(window))
    return fail("Only companion windows and Settings can change a companion's picture.");
  auto changed = under_settings<Companion>(state, [&](const CompanionSettings& settings) {
    return set_companion_avatar(state.store, companion_id, avatar, settings);
  });
  if (!changed) return std::move(changed).error();
  announce(events);
  return companion_to_json(*changed);
}

Result<void> companion_delete(std::string_view window, const CompanionsState& state, ipc::EventSink& events,
                              std::string_view companion_id) {
  if (!may_change_companions(window)) return fail("Only companion windows and Settings can delete a companion.");
  // A null `turns` skips this test.
  if (state.turns != nullptr && state.turns->any_turn_running())
    return fail("Wait for the current conversation before deleting a companion.");
  if (companion_id == kInitialCompanionId) return fail("Quon is the initial companion and cannot be deleted.");
  // On failure the other stores are left untouched and no event goes out, as the companion may
  // still exist.
  if (auto r = delete_companion_rows(state.store, companion_id); !r) return r;
  finish_companion_removal(state, events, companion_id);
  announce(events);
  return ok();
}

// The record is ended last. If a step is cut off, or ending the record fails, the next start runs
// all the steps again for the same id, so each step must cope with finding nothing left to remove.
void finish_companion_removal(const CompanionsState& state, ipc::EventSink& events, std::string_view companion_id) {
  for (const auto& step : state.after_delete) step(companion_id, events);
  if (auto ended = end_companion_removal(state.store, companion_id); !ended)
    log_line("ui  the removal of companion {} stays recorded: {}", companion_id, ended.error().message);
}

void finish_cut_off_removals(const CompanionsState& state, ipc::EventSink& events) {
  auto ids = unfinished_companion_removals(state.store);
  if (!ids) {
    log_line("ui  companion removals not read: {}", ids.error().message);
    return;
  }
  for (const auto& id : *ids) {
    finish_companion_removal(state, events, id);
    log_line("ui  the removal of companion {} that the last exit cut off was finished", id);
  }
  // One event covers the whole batch, and none is sent when there was nothing to finish.
  if (!ids->empty()) announce(events);
}

// Unlike companion_save, this takes no state lock and checks no window: the caller brings the
// settings and decides who may call. A failed save is returned without an event.
Result<Companion> save_companion_and_notify(const CompanionsStore& store, ipc::EventSink& events, Companion companion,
                                            const CompanionSettings& settings) {
  auto saved = save_companion(store, std::move(companion), settings);
  if (saved) announce(events);
  return saved;
}

}  // namespace qv::companions
