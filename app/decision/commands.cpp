/*
 * Connects the catalogue and the spoken-turn classifier to the front end. Each command first
 * checks the label of the calling window and refuses others before any key, file or database is
 * read. Work that can wait on the disk goes through `run_blocking`, and its result comes back to
 * the coroutine.
 */
#include "app/decision/commands.h"

#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/decision/catalog.h"
#include "app/decision/catalog_refresh.h"
#include "app/decision/features.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"

namespace qv::decision {

namespace {

OrderedJson marked_catalog(const settings::StoredKeys& keys, const DecisionCatalog& catalog) {
  // One lookup per provider per command, before the rows are marked.
  const bool openrouter = keys.get("provider-openrouter").has_value();
  const bool typesafe = keys.get("provider-typesafe").has_value();
  auto rows = catalog.rows();
  // Two providers are enough for this choice because validation lets no other through. `rows` is a
  // copy, so the marks don't reach the shared snapshot.
  for (auto& row : rows) row.available = row.provider == "openrouter" ? openrouter : typesafe;
  return parse_ordered_json_or_discarded(write_decision_catalog_json(rows));
}

}  // namespace

Task<Result<OrderedJson>> decision_catalog(const ipc::Caller& caller, settings::StoredKeys& keys, DecisionEngine& engine,
                                           DecisionCatalog& catalog, bool refresh) {
  if (caller.label() != "settings" && caller.label() != "workspace")
    co_return fail("Only Settings can inspect decision providers.");
  // The refresh is awaited before the catalogue is read, so new rows appear in this same answer.
  // Its result is dropped because the list already held can still be shown.
  if (refresh && keys.get("provider-openrouter") && catalog_refresh_due(engine.clock.now_ms()))
    (void)co_await refresh_decision_catalog(engine);
  // Managed state: both live until exit.
  const settings::StoredKeys* kept = &keys;
  const DecisionCatalog* models = &catalog;
  co_return co_await caller.runtime().run_blocking([kept, models] { return marked_catalog(*kept, *models); });
}

Task<Result<OrderedJson>> decision_call(const ipc::Caller& caller, DecisionEngine& engine,
                                        companions::CompanionsStore& store, std::string companion_id,
                                        std::string text, std::string previous) {
  if (caller.label() != "island" && caller.label() != "workspace")
    co_return fail("Only a companion call can classify speech.");
  // companions.db and settings.json wait on the disk.
  auto read_companion = [&store, &companion_id, shared = engine.shared] {
    // The captured references point at the coroutine's own parameters, which stay in its frame
    // while it waits. `companion_id` must therefore not be moved from before this has finished.
    return companions::load_companion(store, companion_id,
                                      companions::companion_settings(settings::current_settings(shared)));
  };
  auto companion = co_await caller.runtime().run_blocking(std::move(read_companion));
  // The loaded companion serves only as a check: a failed load ends the call with its error before
  // any text is classified.
  if (!companion) co_return std::move(companion).error();
  OrderedJson out = co_await classify_spoken_turn(engine, std::move(text), std::move(previous));
  co_return out;
}

void register_commands(ipc::CommandRegistry& r) {
  r.async<&decision_catalog>("decision_catalog", {"refresh"});
  // The names are given in the order of the function's trailing parameters, so reordering either
  // side means changing both.
  r.async<&decision_call>("decision_call", {"companionId", "text", "previous"});
}

}  // namespace qv::decision
