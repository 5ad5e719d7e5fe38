/*
 * Builds the one decision engine from services that other modules registered, and hands it to the
 * registry. The engine gets adapters instead of copies of the settings: routes and keys are looked
 * up when they are asked for, so a change takes effect without building the engine again.
 * Statistics, the embedding cache and the holder for the event sink are managed here, and the
 * engine points at them. Wiring has two steps, because the event sink is known only once the start
 * hook runs, after `install` has already returned.
 */
#include "app/decision/module.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/decision/catalog.h"
#include "app/decision/decision_stats.h"
#include "app/decision/features.h"
#include "app/extension/modules.h"
#include "app/http/http.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"
#include "app/shared_memory/embedding.h"

namespace qv::decision {

namespace {

DecisionHosts decision_hosts() {
  const char* origin = std::getenv("QUONVELLI_DECISION_HOST");
  if (origin == nullptr || *origin == '\0') return {};
  // An unset or empty variable falls back silently, while a rejected value gives the same default
  // hosts and leaves a log line.
  if (auto hosts = loopback_decision_hosts(origin)) return *hosts;
  append_app_log("decision: a decision host that is not a loopback origin was ignored");
  return {};
}

// The local semantic model answers through the settings page, reached once the IPC is up.
struct DecisionEmbedder {
  // Null until the start hook stores the sink; atomic because embedding calls may read it while
  // that store happens.
  std::atomic<ipc::EventSink*> events{nullptr};
};

Task<Result<shared_memory::EmbeddingVectors>> decision_embed(shared_memory::Runtime* runtime,
                                                             DecisionEmbedder* embedder, AsyncRuntime* async,
                                                             std::vector<std::string> texts,
                                                             std::chrono::milliseconds limit) {
  // Loaded on each call instead of being captured at install, when it would still be null.
  ipc::EventSink* events = embedder->events.load();
  auto vectors = co_await shared_memory::runtime_embed(*runtime, events, *async, std::move(texts), limit);
  co_return vectors;
}

// The live record, with its routes held to the catalogue: the file is not read again on
// every decision.
class LiveRoutes : public DecisionRoutes {
 public:
  LiveRoutes(const settings::Shared& shared, const DecisionCatalog& catalog) : shared_(shared), catalog_(catalog) {}
  settings::DecisionSettings routes() const override {
    // Held in a local so that the list stays alive while the routes are compared with it.
    const auto refs = catalog_.refs();
    // A copy: the repair below changes only what this call returns, never the shared settings.
    auto routes = shared_.settings().decision_models;
    settings::normalize_decision_routes(routes, *refs);
    return routes;
  }

 private:
  const settings::Shared& shared_;
  const DecisionCatalog& catalog_;
};

// The catalogue as the settings' loads compare the routes with it.
class CatalogForSettings final : public settings::DecisionModelCatalog {
 public:
  explicit CatalogForSettings(const DecisionCatalog& catalog) : catalog_(catalog) {}
  std::shared_ptr<const std::vector<settings::DecisionModelRef>> refs() const override { return catalog_.refs(); }

 private:
  const DecisionCatalog& catalog_;
};

class StoredDecisionKeys : public DecisionKeys {
 public:
  explicit StoredDecisionKeys(const settings::StoredKeys& keys) : keys_(keys) {}
  std::optional<std::string> key(std::string_view name) const override { return keys_.get(name); }

 private:
  const settings::StoredKeys& keys_;
};

}  // namespace

// `no_answer` becomes an empty optional, so callers need no third word for it.
std::optional<std::string> busy_answer(BusyRoute route) {
  if (route == BusyRoute::independent) return std::string("independent");
  if (route == BusyRoute::same_task) return std::string("same_task");
  return std::nullopt;
}

void install(extension::Modules& m) {
  auto& catalog = m.require<DecisionCatalog>();
  auto& shared = m.require<settings::Shared>();
  auto& keys = m.require<settings::StoredKeys>();
  auto& shared_memory = m.require<shared_memory::Runtime>();
  auto& stats = m.manage(std::make_shared<DecisionStats>());
  auto& cache = m.manage(std::make_shared<EmbeddingCache>());
  auto& embedder = m.manage(std::make_shared<DecisionEmbedder>());
  AsyncRuntime* runtime = m.runtime();

  auto engine = std::make_shared<DecisionEngine>();
  // Without a runtime both the client and `embed` stay unset, while the rest of the engine is
  // still filled in.
  if (runtime != nullptr) engine->client = std::make_shared<http::HttpClient>(runtime->executor());
  engine->runtime = runtime;
  engine->hosts = decision_hosts();
  // The engine keeps plain pointers to the catalogue, settings, statistics and cache, so these
  // have to outlive it.
  engine->catalog = &catalog;
  engine->stats = &stats;
  engine->routes = std::make_shared<const LiveRoutes>(shared, catalog);
  // Every load of the live settings holds its routes to the catalogue, not only the first.
  shared.hold_routes_to(std::make_shared<const CatalogForSettings>(catalog));
  engine->shared = &shared;
  engine->keys = std::make_shared<const StoredDecisionKeys>(keys);
  engine->embeddings = &cache;
  // The lambda captures addresses by value, since the references named in `install` are gone by
  // the time it runs.
  if (runtime != nullptr)
    engine->embed = [shared_memory = &shared_memory, embedder = &embedder, runtime](std::vector<std::string> texts,
                                                                                  std::chrono::milliseconds limit) {
      return decision_embed(shared_memory, embedder, runtime, std::move(texts), limit);
    };
  m.manage(std::move(engine));

  // The hook only publishes the sink; the empty pointer it returns means there is nothing to keep
  // alive.
  m.at_start([embedder = &embedder](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    embedder->events.store(start.events);
    return std::shared_ptr<void>();
  });
}

}  // namespace qv::decision
