#pragma once
// The decision call: typed questions (yes/no, choice, score) about one state, asked of the
// small model that the decision settings route each purpose to. One request per route, all
// routes at once, 1.2 seconds at most; only well-formed answers that reach their purpose's
// confidence floor come back. A call never fails: an item gets its answers or nothing, and
// every item with a route leaves one outcome in the statistics.
//
// Thread safety: `DecisionEngine` is set up once at start and then only read; any number
// of calls may run at once. `TurnDecisions` keeps its records behind its own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/decision/catalog.h"
#include "app/decision/decision_local.h"
#include "app/decision/decision_stats.h"
#include "app/extension/turn_decisions.h"
#include "app/settings/records.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::http {
class HttpClient;
}
namespace qv::settings {
class Shared;
}

namespace qv::decision {

// One purpose and its questions (question key -> question object, in order).
struct DecisionItem {
  std::string purpose;
  OrderedJson questions = OrderedJson::object();
};

// {"model", "answers"}: the accepted answers of one item, at least one.
using ItemResult = std::optional<OrderedJson>;

// The decisions taken during one turn: {"purpose", "model", "answered"} records.
using TurnDecisions = extension::TurnDecisions;

inline constexpr std::size_t kDecisionBodyLimit = 65'536;
inline constexpr std::uint64_t kDecisionDeadlineMs = 1'200;

// The decision settings as the program holds them, with their routes held to the catalogue.
class DecisionRoutes {
 public:
  virtual ~DecisionRoutes() = default;
  virtual settings::DecisionSettings routes() const = 0;
};

// The stored keys of the decision providers.
class DecisionKeys {
 public:
  virtual ~DecisionKeys() = default;
  // The key under a credential name ("provider-openrouter"); none when absent or empty.
  virtual std::optional<std::string> key(std::string_view name) const = 0;
};

// Managed state: what a decision call reaches. The program fills every member.
struct DecisionEngine {
  std::shared_ptr<http::HttpClient> client;
  // Where the stores and settings.json are read; null: in place.
  AsyncRuntime* runtime = nullptr;
  DecisionHosts hosts;
  // The models a route may name; null: none is listed, so nothing is asked.
  const DecisionCatalog* catalog = nullptr;
  DecisionStats* stats = nullptr;  // null: nothing is counted
  // Null: no route is set, so nothing is asked.
  std::shared_ptr<const DecisionRoutes> routes;
  // The program's live settings, for the companions the advice names; null: settings.json
  // read at each use.
  const settings::Shared* shared = nullptr;
  std::shared_ptr<const DecisionKeys> keys;  // null: no key, so nothing is sent
  const LogSink* log = &app_log();
  const TimeSource* time = &system_time();  // the wait's steady clock
  Clock clock;                               // the statistics' day
  // The local shortlist in front of option questions; an empty embedder or no cache: none.
  Embedder embed;
  EmbeddingCache* embeddings = nullptr;
};

// One result per item, in item order. `turn` (optional) gets one record per item with a route.
Task<std::vector<ItemResult>> ask_decision_batch(const DecisionEngine& engine, std::vector<DecisionItem> items,
                                                 OrderedJson state, TurnDecisions* turn = nullptr);
Task<ItemResult> ask_decision_model(const DecisionEngine& engine, std::string purpose, OrderedJson questions,
                                    OrderedJson state, TurnDecisions* turn = nullptr);

// The engine's decision settings; empty without routes.
settings::DecisionSettings decision_settings_of(const DecisionEngine& engine);

// Counts `outcome` under `purpose` in the engine's statistics; nothing without statistics.
// With a runtime the count, which reads and writes the file, runs on its blocking pool after
// the call has returned; without one, in place.
void count_decision_outcome(const DecisionEngine& engine, std::string purpose, Outcome outcome,
                            std::uint64_t wait_ms);

// The route `decision_route_for` gives `purpose` against the engine's catalogue; none
// without a catalogue.
std::optional<settings::DecisionSelection> engine_route_for(const DecisionEngine& engine,
                                                            const settings::DecisionSettings& decisions,
                                                            std::string_view purpose);

// The choice of the answer under `key`; none for "none", "needs_context" or anything absent.
std::optional<std::string> decision_choice_of(const ItemResult& result, std::string_view key);
// The yes/no of the answer under `key`: yes for a probability of at least 0.5.
std::optional<bool> decision_answer_of(const ItemResult& result, std::string_view key);

// The floor an answer's confidence must reach.
double confidence_floor(std::string_view purpose, std::string_view key);

// Null as "", a string as itself, anything else as compact JSON.
std::string decision_value_text(const OrderedJson& value);

// ---- steps of one route, for the tests of the reply rules ----

// Whether the questions and state stay within the request bounds.
bool questions_within_bounds(const OrderedJson& questions, const OrderedJson& state);

// The checked reply of a route: {"model", "answers"} with the accepted answers, or none.
// `set_aside` receives every answer that was not accepted, under its key.
struct ReplyCheck {
  std::optional<OrderedJson> reply;
  OrderedJson set_aside = OrderedJson::object();
};
ReplyCheck check_decision_reply(const OrderedJson& reply, const OrderedJson& questions,
                                const std::function<std::string(std::string_view key)>& purpose_of);

// The yes/no form for "respan/" models; none when it cannot be made (at most 32 questions).
std::optional<OrderedJson> respan_yes_no_questions(const OrderedJson& questions);
// A state as such a model takes it: text, objects and arrays as indented JSON.
OrderedJson respan_state(const OrderedJson& state);
// The standard answers rebuilt from the yes/no reply; none when any answer is missing.
std::optional<OrderedJson> respan_rebuild_reply(const OrderedJson& reply, const OrderedJson& questions);

}  // namespace qv::decision
