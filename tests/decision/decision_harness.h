/*
 * Builds a decision engine wired to two fake HTTP servers and runs batches on it from a plain test
 * thread. The engine reads settings and keys back through two small adapters that refer to the
 * harness, so a test can change either between calls or while a request is out. One mutex guards
 * the settings, the keys and the hook, because runtime threads read them while the test writes. A
 * test adds routes and queues replies first, then asks, then reads tallies and log lines.
 */
#pragma once
// Decision calls against two loopback decision servers (OpenRouter's and TypeSafe's), with
// the settings, keys and log lines of the engine in the test's hands.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/decision/catalog.h"
#include "app/decision/decision_stats.h"
#include "app/decision/engine.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/recorded_log.h"
#include "tests/support/temp_dir.h"

namespace qv::decision {

inline OrderedJson j(std::string_view text) { return OrderedJson::parse(text); }

struct Harness;

// The harness's decision settings, as it holds them.
class HarnessRoutes final : public DecisionRoutes {
 public:
  explicit HarnessRoutes(Harness& h) : h_(h) {}
  settings::DecisionSettings routes() const override;

 private:
  Harness& h_;
};

// The harness's keys, read after its hook ran.
class HarnessKeys final : public DecisionKeys {
 public:
  explicit HarnessKeys(Harness& h) : h_(h) {}
  std::optional<std::string> key(std::string_view name) const override;

 private:
  Harness& h_;
};

struct Harness {
  test::TempAppDirs dirs;
  AsyncRuntime rt{2, 1};
  test::FakeProvider openrouter;
  test::FakeProvider typesafe;
  DecisionStats stats;
  DecisionCatalog catalog;
  DecisionEngine engine;
  std::mutex mu;
  settings::DecisionSettings decisions;
  // The names are the ones the engine looks keys up by; the values come back in the Authorization
  // header the tests check.
  std::map<std::string, std::string> keys{{"provider-openrouter", "sk-or"}, {"provider-typesafe", "sk-ts"}};
  test::RecordedLog recorded;
  std::function<void()> on_key_read;  // runs before each key read

  Harness() {
    engine.client = std::make_shared<http::HttpClient>(rt.executor());
    engine.hosts.openrouter = openrouter.base_url();
    engine.hosts.typesafe = typesafe.base_url();
    engine.catalog = &catalog;
    engine.stats = &stats;
    engine.routes = std::make_shared<HarnessRoutes>(*this);
    engine.keys = std::make_shared<HarnessKeys>(*this);
    engine.log = &recorded;
    decisions.enabled = true;
    decisions.active = {{"openrouter", "morph/reflex"}, {"typesafe", "jev-latest"}, {"openrouter", "respan/span-01"}};
  }
  // Drops this reference to the client while the runtime it was built on still exists.
  ~Harness() { engine.client.reset(); }

  void route(std::string purpose, std::string key) {
    std::lock_guard lock(mu);
    decisions.routes[std::move(purpose)] = std::move(key);
  }

  // Blocks the calling thread until the batch is done, so call it from the test thread and not
  // from a coroutine on this runtime.
  std::vector<ItemResult> ask(std::vector<DecisionItem> items, OrderedJson state, TurnDecisions* turn = nullptr) {
    return asio::co_spawn(rt.executor(), ask_decision_batch(engine, std::move(items), std::move(state), turn),
                          asio::use_future)
        .get();
  }

  KeyTallies totals() { return decision_stats_totals(stats); }
  std::vector<std::string> log() { return recorded.lines(); }
};

inline settings::DecisionSettings HarnessRoutes::routes() const {
  std::lock_guard lock(h_.mu);
  return h_.decisions;
}

inline std::optional<std::string> HarnessKeys::key(std::string_view name) const {
  // The hook is copied under the lock but run without it, since a hook may lock the same
  // non-recursive mutex to change keys or settings. The lookup then takes the lock afresh and so
  // sees what the hook changed.
  std::function<void()> hook;
  {
    std::lock_guard lock(h_.mu);
    hook = h_.on_key_read;
  }
  if (hook) hook();
  std::lock_guard lock(h_.mu);
  auto it = h_.keys.find(std::string(name));
  if (it == h_.keys.end()) return std::nullopt;
  return it->second;
}

inline DecisionItem item(std::string purpose, std::string key, OrderedJson question) {
  DecisionItem d;
  d.purpose = std::move(purpose);
  d.questions[key] = std::move(question);
  return d;
}

inline test::FakeReply answer(std::string body) { return test::FakeProvider::json(200, std::move(body)); }

// Runs a coroutine of the decision area on the harness's runtime and waits for it.
template <typename T>
T run_on(Harness& h, Task<T> task) {
  return asio::co_spawn(h.rt.executor(), std::move(task), asio::use_future).get();
}

}  // namespace qv::decision
